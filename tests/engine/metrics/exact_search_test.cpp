/*
 * Tests exact nearest-neighbour search on small float datasets against a ranking made by measuring
 * every vector and sorting. Datasets are generated from fixed seeds and passed as views of
 * pointer, count and stride in bytes. The other cases cover ties, a request for the whole dataset,
 * a dataset of one vector, gaps between vectors, the order of the metric's arguments and a request
 * too large to store.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics/exact_search.hpp"

using namespace ostra::quorvex;

namespace {

// Vectors lie one after another in a single array, whose size must be a multiple of a nonzero
// dimensions.
struct dataset_t {
    std::size_t dimensions;
    std::vector<float> values;

    std::size_t count() const { return values.size() / dimensions; }
    // The view points into values and owns nothing, so the dataset must outlive it and must not be
    // resized meanwhile.
    strided_vectors_t vectors() const { return {values.data(), count(), dimensions * sizeof(float)}; }
    float const* row(std::size_t i) const { return values.data() + i * dimensions; }
};

dataset_t random_dataset(std::size_t count, std::size_t dimensions, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal;
    dataset_t dataset{dimensions, std::vector<float>(count * dimensions)};
    for (float& value : dataset.values)
        value = normal(generator);
    return dataset;
}

/// Every dataset vector measured against the query, ordered by distance then position.
std::vector<exact_offset_and_distance_t> naive_ranking(dataset_t const& dataset, float const* query,
                                                       metric_punned_t const& metric) {
    std::vector<exact_offset_and_distance_t> ranking;
    for (std::size_t i = 0; i != dataset.count(); ++i)
        ranking.push_back({std::uint32_t(i), metric(dataset.row(i), query)});
    // The cells are pushed by rising position and the stable sort keeps equal distances in that
    // order, which gives the tie rule the search is held to.
    std::stable_sort(ranking.begin(), ranking.end(), smaller_distance);
    return ranking;
}

metric_punned_t l2sq(std::size_t dimensions) {
    return metric_punned_t::builtin(dimensions, metric_kind_t::l2sq_k, scalar_kind_t::f32_k);
}

} // namespace

TEST(ExactSearch, AgreesWithNaiveRankingForEveryWantedCount) {
    dataset_t const dataset = random_dataset(300, 12, 1);
    dataset_t const queries = random_dataset(25, 12, 2);
    for (metric_kind_t kind : {metric_kind_t::l2sq_k, metric_kind_t::cos_k, metric_kind_t::ip_k}) {
        metric_punned_t const metric = metric_punned_t::builtin(12, kind, scalar_kind_t::f32_k);
        // The counts run from a small selection to all 300 vectors, where nothing is left out and
        // the whole order is compared.
        for (std::size_t wanted : {std::size_t(2), std::size_t(10), std::size_t(300)}) {
            exact_search_results_t const results = exact_search_t{}(dataset.vectors(), queries.vectors(), wanted, metric);
            ASSERT_TRUE(results);
            for (std::size_t j = 0; j != queries.count(); ++j) {
                auto const expected = naive_ranking(dataset, queries.row(j), metric);
                for (std::size_t r = 0; r != wanted; ++r) {
                    ASSERT_EQ(results.at(j)[r].offset, expected[r].offset) << char(kind) << " query " << j << " rank " << r;
                    // Distances are compared for equality without a tolerance, so the search must
                    // give the same value as a single metric call.
                    ASSERT_EQ(results.at(j)[r].distance, expected[r].distance);
                }
            }
        }
    }
}

TEST(ExactSearch, SingleBestTieGoesToLowestPosition) {
    dataset_t dataset = random_dataset(8, 3, 3);
    std::vector<float> const query{0.5f, 0.5f, 0.5f};
    // Three rows become copies of the query, so all of them are at distance 0 and the lowest
    // position, 2, must win.
    for (std::size_t i : {2u, 5u, 7u})
        std::copy(query.begin(), query.end(), dataset.values.begin() + i * 3);
    exact_search_results_t const results =
        exact_search_t{}(dataset.vectors(), {query.data(), 1, 0}, 1, l2sq(3));
    EXPECT_EQ(results.at(0)[0].offset, 2u);
    EXPECT_EQ(results.at(0)[0].distance, 0.0f);
}

TEST(ExactSearch, WholeDatasetComesBackSorted) {
    dataset_t const dataset = random_dataset(50, 4, 4);
    dataset_t const queries = random_dataset(3, 4, 5);
    exact_search_results_t const results = exact_search_t{}(dataset.vectors(), queries.vectors(), 50, l2sq(4));
    for (std::size_t j = 0; j != 3; ++j) {
        std::vector<std::uint32_t> offsets;
        for (std::size_t r = 0; r != 50; ++r)
            offsets.push_back(results.at(j)[r].offset);
        EXPECT_TRUE(std::is_sorted(results.at(j), results.at(j) + 50, smaller_distance));
        // Sorted offsets that read 0, 1, 2 up to 49 prove that each vector was returned exactly
        // once, with none lost or repeated.
        std::sort(offsets.begin(), offsets.end());
        for (std::uint32_t r = 0; r != 50; ++r)
            ASSERT_EQ(offsets[r], r);
    }
}

TEST(ExactSearch, OneVectorDatasetAnswersEveryQuery) {
    std::vector<float> const single{1, 2};
    dataset_t const queries = random_dataset(4, 2, 6);
    exact_search_results_t const results =
        exact_search_t{}({single.data(), 1, 8}, queries.vectors(), 1, l2sq(2));
    for (std::size_t j = 0; j != 4; ++j) {
        EXPECT_EQ(results.at(j)[0].offset, 0u);
        EXPECT_EQ(results.at(j)[0].distance, l2sq(2)(single.data(), queries.row(j)));
    }
}

TEST(ExactSearch, StridesSkipTheBytesBetweenVectors) {
    dataset_t const packed = random_dataset(40, 3, 7);
    // Each vector takes five floats, three of data and two of filler. The filler is so large that
    // a read that strayed into it would change the distances beyond doubt.
    std::vector<float> padded(40 * 5, -1e30f);
    for (std::size_t i = 0; i != 40; ++i)
        std::copy(packed.row(i), packed.row(i) + 3, padded.begin() + i * 5);
    dataset_t const queries = random_dataset(6, 3, 8);
    auto const from_packed = exact_search_t{}(packed.vectors(), queries.vectors(), 5, l2sq(3));
    auto const from_padded = exact_search_t{}({padded.data(), 40, 5 * sizeof(float)}, queries.vectors(), 5, l2sq(3));
    // The comparison covers the raw bytes of all five results, offsets and distances alike, so the
    // stride may have no effect on the answer.
    for (std::size_t j = 0; j != 6; ++j)
        EXPECT_EQ(std::memcmp(from_packed.at(j), from_padded.at(j), 5 * sizeof(exact_offset_and_distance_t)), 0);
}

TEST(ExactSearch, DatasetVectorIsTheFirstArgument) {
    // A metric that is not symmetric shows which vector comes first.
    auto const first_minus_second = [](void const* a, void const* b) {
        float x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        return x - y;
    };
    // The unary plus turns the lambda, which captures nothing, into the plain function pointer
    // passed here.
    metric_punned_t const metric = metric_punned_t::from_caller(1, metric_kind_t::unknown_k, scalar_kind_t::f32_k,
                                                                +first_minus_second);
    std::vector<float> const dataset{10, 3, 7}, query{1};
    auto const results = exact_search_t{}({dataset.data(), 3, 4}, {query.data(), 1, 4}, 3, metric);
    // Dataset minus query gives 9, 2 and 6, so offset 1 comes first with 2 and offset 0 last with
    // 9. With the arguments swapped the values would be -9, -2 and -6, and offset 0 would lead.
    EXPECT_EQ(results.at(0)[0].offset, 1u);
    EXPECT_EQ(results.at(0)[0].distance, 2.0f);
    EXPECT_EQ(results.at(0)[2].distance, 9.0f);
}

TEST(ExactSearch, UnrepresentableBufferGivesEmptyResult) {
    std::vector<float> const one{1};
    // The product of the two counts is 2^80, which wraps to 0 in a 64-bit size, so an unchecked
    // multiplication would look like a request for an empty buffer. The search must return a
    // result that tests false. Strides of 0 let one float stand for every vector.
    std::size_t const huge = std::size_t(1) << 40;
    // 2^40 queries of 2^40 best cells each: a count of cells no size can hold.
    EXPECT_FALSE(exact_search_t{}({one.data(), huge, 0}, {one.data(), huge, 0}, huge, l2sq(1)));
}
