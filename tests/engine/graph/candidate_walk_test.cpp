#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_vector_store.hpp"

// An insertion that searches its candidates on another metric than the one
// it links with: the links are chosen from the linking metric's distances.

using namespace ostra::quorvex;
using quorvex_test::bytes_of;
using quorvex_test::graph_t;
using quorvex_test::store_metric_t;
using quorvex_test::vector_store_t;

namespace {

/// Squared L2 of the coordinates rounded to whole numbers: a coarse walk
/// that ranks many candidates alike, as codes do.
struct rounded_metric_t {
    vector_store_t const* store;
    std::size_t* calls;

    float operator()(std::byte const* vector, std::uint32_t slot) const noexcept {
        ++*calls;
        float const* a = reinterpret_cast<float const*>(vector);
        float const* b = store->at(slot);
        float sum = 0;
        for (std::size_t d = 0; d != store->dimensions(); ++d) {
            float const difference = std::round(a[d]) - std::round(b[d]);
            sum += difference * difference;
        }
        return sum;
    }
};

struct walked_build_t {
    graph_t graph;
    vector_store_t store;
    std::size_t link_calls = 0, walk_calls = 0;
    /// New nodes whose level-0 list, right after their addition, is not in
    /// ascending distance by the linking metric.
    std::size_t unordered = 0;

    /// Adds every row on thread 0, walking on `walk_on` (the linking metric
    /// itself, the rounded one, or none for the plain insertion).
    walked_build_t(std::vector<float> const& values, std::size_t dimensions, char const* walk_on)
        : store(dimensions, values.size() / dimensions) {
        std::size_t const count = values.size() / dimensions;
        EXPECT_TRUE(graph.try_reserve({count, 1, 1}));
        for (std::size_t i = 0; i != count; ++i) {
            float const* vector = values.data() + i * dimensions;
            auto const record = [&](std::uint32_t slot) { store.record(slot, vector); };
            store_metric_t const linking{&store, &link_calls};
            std::string const walk(walk_on);
            add_result_t added;
            if (walk == "none") {
                added = graph.add(i, bytes_of(vector), linking, 40, 0, record);
            } else if (walk == "linking") {
                store_metric_t const walker{&store, &walk_calls};
                added = graph.add(i, bytes_of(vector), linking, 40, 0, record,
                                  candidate_walk_gt<store_metric_t>{bytes_of(vector), &walker});
            } else {
                rounded_metric_t const walker{&store, &walk_calls};
                added = graph.add(i, bytes_of(vector), linking, 40, 0, record,
                                  candidate_walk_gt<rounded_metric_t>{bytes_of(vector), &walker});
            }
            EXPECT_FALSE(added.error) << added.error.release();
            neighbours_ref_t const list = graph.neighbours(graph.node_at(added.slot), 0);
            for (std::uint32_t j = 1; j < list.size(); ++j)
                if (store.distance(vector, store.at(list[j - 1])) > store.distance(vector, store.at(list[j]))) {
                    ++unordered;
                    break;
                }
        }
    }

    std::string saved() const { return quorvex_test::saved_bytes(graph); }
};

} // namespace

TEST(CandidateWalk, WalkingOnTheLinkingMetricLinksAsThePlainInsertion) {
    // Random coordinates: no two distances tie, so ranking again changes no order.
    std::vector<float> const values = quorvex_test::clustered_vectors(600, 6, 4, 31);
    walked_build_t const plain(values, 6, "none"), walked(values, 6, "linking");
    EXPECT_EQ(plain.saved(), walked.saved());
    // The searches measured on the walk; ranking and selection alone on the linking metric.
    EXPECT_GT(walked.walk_calls, 0u);
    EXPECT_LT(walked.link_calls, plain.link_calls);
}

TEST(CandidateWalk, LinksOfACoarseWalkAreChosenByTheLinkingMetric) {
    std::vector<float> const values = quorvex_test::clustered_vectors(500, 3, 3, 32);
    walked_build_t const walked(values, 3, "rounded");
    EXPECT_GT(walked.walk_calls, 0u);
    // Its own links, chosen from the candidates ranked again by the linking
    // metric, are all a new node's list holds; ranked by rounded distances,
    // ties among them would leave some lists out of order.
    EXPECT_EQ(walked.unordered, 0u);
}
