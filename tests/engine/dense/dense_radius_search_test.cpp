/*
 * Checks the radius search of the dense index, in exact and in graph mode, against an answer
 * computed here by brute force. filled_t owns the vectors, the index and a metric of the same
 * kind, so both sides compute the same distances and can be compared for equality. Exact mode must
 * equal the brute-force answer, while graph mode may miss entries and is judged by its average
 * recall. The count a search returns is the full number found, even when the caller's buffers hold
 * fewer.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/dense_test_index.hpp"
#include "engine/dense/index_dense.hpp"

using namespace dense_test;

namespace {

constexpr std::size_t dimensions = 8;

using answer_t = std::vector<std::pair<float, std::uint64_t>>;

/// An f32 l2sq index of `count` random vectors under keys 0 .. count - 1.
struct filled_t {
    std::vector<float> vectors;
    index_t index;
    // Initialised before the constructor's body runs, which needs it to make the index.
    metric_punned_t metric = metric_punned_t::builtin(dimensions, metric_kind_t::l2sq_k, scalar_kind_t::f32_k);

    explicit filled_t(std::size_t count, index_dense_config_t config = {}) : vectors(random_vectors(count, dimensions, 7)) {
        index_t::state_result_t made = index_t::make(metric, config);
        // The constructor uses EXPECT because the ASSERT macros return from the function they
        // stand in, which GoogleTest does not support in a constructor.
        EXPECT_FALSE(made.error);
        index = std::move(made.index);
        EXPECT_TRUE(index.try_reserve({count, 1, 1}));
        for (std::size_t i = 0; i != count; ++i)
            EXPECT_FALSE(index.add(i, vectors.data() + i * dimensions).error);
    }

    float const* vector(std::size_t key) const { return vectors.data() + key * dimensions; }

    /// Every live key within `radius`, by distance then key, measured here.
    answer_t brute_force(float const* query, float radius, std::set<std::uint64_t> const& removed = {}) const {
        answer_t answer;
        for (std::uint64_t key = 0; key != vectors.size() / dimensions; ++key) {
            float const distance = metric(query, vector(key));
            // A NaN radius makes this comparison false for every distance, so the answer is empty;
            // an infinite radius admits all keys that were not removed.
            if (distance <= radius && !removed.count(key))
                answer.push_back({distance, key});
        }
        std::sort(answer.begin(), answer.end());
        return answer;
    }

    /// The whole answer of a range search, asking again when the first buffer was short.
    answer_t search(float const* query, float radius, bool exact) const {
        // Room for 4 makes the first call fall short on larger answers. With 10 entries in range
        // it reports 10, the buffers grow to 10, and the second call fetches them all.
        std::vector<std::uint64_t> keys(4);
        std::vector<float> distances(4);
        quorvex::radius_search_result_t result =
            index.search_radius(query, radius, exact, keys.data(), distances.data(), keys.size());
        EXPECT_FALSE(result.error);
        if (result.found_count > keys.size()) {
            keys.resize(result.found_count);
            distances.resize(result.found_count);
            result = index.search_radius(query, radius, exact, keys.data(), distances.data(), keys.size());
            EXPECT_FALSE(result.error);
        }
        answer_t answer;
        for (std::size_t i = 0; i != std::min(result.found_count, keys.size()); ++i)
            answer.push_back({distances[i], keys[i]});
        return answer;
    }
};

/// Share of `truth` that `found` holds.
double recall(answer_t const& found, answer_t const& truth) {
    // With nothing to find nothing can be missed; this also avoids dividing zero by zero.
    if (truth.empty())
        return 1;
    std::set<std::uint64_t> keys;
    for (auto const& entry : found)
        keys.insert(entry.second);
    std::size_t hits = 0;
    for (auto const& entry : truth)
        hits += keys.count(entry.second);
    return static_cast<double>(hits) / static_cast<double>(truth.size());
}

} // namespace

TEST(DenseRadiusSearch, ExactModeEqualsBruteForceAtEveryRadius) {
    filled_t const filled(400);
    std::vector<float> const queries = random_vectors(5, dimensions, 11);
    // A squared distance is never negative, so -1 finds nothing, and 0 admits exact matches alone.
    // Infinity takes in all 400 vectors and NaN none.
    float const radii[] = {-1.0f, 0.0f, 4.0f, 9.0f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
    for (float radius : radii)
        for (std::size_t q = 0; q != 5; ++q) {
            float const* query = queries.data() + q * dimensions;
            EXPECT_EQ(filled.search(query, radius, true), filled.brute_force(query, radius)) << radius;
        }
    // A stored vector lies at distance 0 of itself.
    answer_t const self = filled.search(filled.vector(17), 0.0f, true);
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0].second, 17u);
}

TEST(DenseRadiusSearch, GraphModeReachesTheRegionEvenWithANarrowBeam) {
    struct case_t {
        std::size_t expansion;
        double minimum_recall;
    };
    // A beam of 1 follows a single candidate at a time, so it is allowed to miss more than the
    // beam of 64. The minimum applies to the mean over 40 queries, not to each query.
    case_t const cases[] = {{64, 0.98}, {1, 0.9}};
    for (case_t const& c : cases) {
        index_dense_config_t config;
        config.expansion_search = c.expansion;
        filled_t const filled(3000, config);
        std::vector<float> const queries = random_vectors(40, dimensions, 13);
        double total = 0;
        for (std::size_t q = 0; q != 40; ++q) {
            float const* query = queries.data() + q * dimensions;
            answer_t const truth = filled.brute_force(query, 6.0f);
            answer_t const found = filled.search(query, 6.0f, false);
            // Whatever the walk finds is in the exact answer with the same distance.
            for (auto const& entry : found)
                EXPECT_TRUE(std::binary_search(truth.begin(), truth.end(), entry));
            total += recall(found, truth);
        }
        EXPECT_GE(total / 40, c.minimum_recall) << "expansion " << c.expansion;
    }
}

TEST(DenseRadiusSearch, RemovedEntriesAreLeftOutAndAShortBufferGetsTheNearest) {
    filled_t filled(300);
    std::set<std::uint64_t> const removed = {3, 4, 5, 100, 250};
    for (std::uint64_t key : removed)
        EXPECT_EQ(filled.index.remove(key).changed_count, 1u);
    // The query is the vector of key 4, which was just removed. Its entry lies at distance 0 and
    // would head the answer if removal were ignored.
    float const* query = filled.vector(4);
    answer_t const truth = filled.brute_force(query, 12.0f, removed);
    // More than three entries must be in range, or the buffers of three below would not be short.
    ASSERT_GT(truth.size(), 3u);
    for (bool exact : {true, false}) {
        answer_t const found = filled.search(query, 12.0f, exact);
        if (exact) {
            EXPECT_EQ(found, truth);
        }
        for (auto const& entry : found)
            EXPECT_FALSE(removed.count(entry.second));

        std::uint64_t keys[3] = {};
        float distances[3] = {};
        quorvex::radius_search_result_t const result =
            filled.index.search_radius(query, 12.0f, exact, keys, distances, 3);
        // The count tells the caller how large the buffers should have been, and the three places
        // hold the start of the full, sorted answer.
        EXPECT_EQ(result.found_count, found.size());
        for (std::size_t i = 0; i != 3; ++i)
            EXPECT_EQ(std::make_pair(distances[i], keys[i]), found[i]);
    }
}

TEST(DenseRadiusSearch, EmptyAndShellIndexesFindNothing) {
    // A default-constructed index has no metric or entries, unlike filled_t(0), which is made but
    // empty. With a capacity of 0 both accept null buffers.
    index_t shell;
    std::vector<float> const query(dimensions, 0.0f);
    EXPECT_EQ(shell.search_radius(query.data(), 1.0f, true, nullptr, nullptr, 0).found_count, 0u);
    filled_t const empty(0);
    for (bool exact : {true, false})
        EXPECT_EQ(empty.index.search_radius(query.data(), 1e9f, exact, nullptr, nullptr, 0).found_count, 0u);
}
