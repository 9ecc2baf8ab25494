/*
 * Compares radius search with a full scan over the same stored vectors. The search appends its
 * finds to a list owned by the caller, and the tests check that list for wrong, repeated and
 * missing slots. Recall is held to a threshold, since the walk is approximate, while the radius
 * bound must hold exactly. The last tests cover a filter, a list that already has content, and
 * searches that can find nothing.
 */
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "test_vector_store.hpp"

using namespace ostra::quorvex;
using quorvex_test::accept_all_t;
using quorvex_test::add_vector;
using quorvex_test::bytes_of;
using quorvex_test::clustered_vectors;
using quorvex_test::graph_t;
using quorvex_test::store_metric_t;
using quorvex_test::vector_store_t;

namespace {

constexpr std::size_t dimensions = 6;

/// A graph built on one thread, so the same on every run, over clustered vectors.
struct built_t {
    // Kept beside the graph so that tests can use stored vectors as queries.
    std::vector<float> values;
    graph_t graph;
    vector_store_t store;

    explicit built_t(std::size_t count)
        : values(clustered_vectors(count, dimensions, 8, 5)), store(dimensions, count) {
        EXPECT_TRUE(graph.try_reserve({count, 1, 1}));
        for (std::size_t i = 0; i != count; ++i)
            EXPECT_FALSE(add_vector(graph, store, i, values.data() + i * dimensions).error);
    }

    // Measures the query against each slot in turn, giving the exact answer that the walk is
    // judged by. The bound is inclusive, and the radius is in the units of the store's distance,
    // which is squared: a radius of 20 reaches about 4.5 in a straight line.
    std::set<std::uint32_t> within(float const* query, float radius) const {
        std::set<std::uint32_t> slots;
        for (std::uint32_t slot = 0; slot != graph.size(); ++slot)
            if (store.distance(query, store.at(slot)) <= radius)
                slots.insert(slot);
        return slots;
    }
};

} // namespace

TEST(GraphRadiusSearch, AOneWideBeamStillSpreadsOverTheWholeRegion) {
    built_t built(2000);
    struct case_t {
        float radius;
        double minimum_recall;
    };
    case_t const cases[] = {{2.0f, 0.97}, {8.0f, 0.97}, {20.0f, 0.97}};
    for (case_t const& c : cases) {
        std::size_t truth_total = 0, hits = 0;
        // Takes 50 queries, at vectors 0, 40, 80 up to 1960. Each query is itself stored, so its
        // exact answer holds at least that node and the total divided by below cannot be zero.
        for (std::size_t q = 0; q < 2000; q += 40) {
            float const* query = built.values.data() + q * dimensions;
            std::set<std::uint32_t> const truth = built.within(query, c.radius);
            growing_list_gt<candidate_t> found;
            // The beam is one node wide, so a good recall shows that the walk keeps spreading
            // while it is inside the radius and does not stop at the width of its beam.
            graph_search_result_t const result =
                built.graph.search_radius(bytes_of(query), c.radius, 1, 0, store_metric_t{&built.store},
                                          accept_all_t{}, found);
            ASSERT_FALSE(result.error);
            EXPECT_EQ(result.count, found.size());
            std::set<std::uint32_t> seen;
            for (candidate_t const& candidate : found) {
                EXPECT_TRUE(truth.count(candidate.slot)) << c.radius;
                EXPECT_LE(candidate.distance, c.radius);
                // Inserting into a set reports false for a slot that is already there, which
                // exposes a node appended twice.
                EXPECT_TRUE(seen.insert(candidate.slot).second) << "listed twice";
            }
            truth_total += truth.size();
            hits += seen.size();
        }
        // Hits and truth are summed over the 50 queries before dividing, so queries with many
        // neighbours weigh more than sparse ones.
        EXPECT_GE(static_cast<double>(hits) / static_cast<double>(truth_total), c.minimum_recall) << c.radius;
    }
}

TEST(GraphRadiusSearch, RefusedNodesGuideTheWalkAndAppendsFollowWhatTheListHeld) {
    built_t built(600);
    float const* query = built.values.data();
    auto const even = [](std::uint32_t slot) noexcept { return slot % 2 == 0; };
    growing_list_gt<candidate_t> found;
    // A marker whose slot lies beyond the 600 nodes and whose distance no search can return, so it
    // is easy to recognise afterwards.
    ASSERT_TRUE(found.append({-1.0f, 12345}));
    graph_search_result_t const result =
        built.graph.search_radius(bytes_of(query), 10.0f, 16, 0, store_metric_t{&built.store}, even, found);
    ASSERT_FALSE(result.error);
    // The count covers what this search appended and leaves out the marker, hence the one extra
    // element.
    ASSERT_EQ(found.size(), result.count + 1);
    EXPECT_EQ(found[0].slot, 12345u);
    std::set<std::uint32_t> const truth = built.within(query, 10.0f);
    std::size_t even_truth = 0;
    for (std::uint32_t slot : truth)
        even_truth += slot % 2 == 0;
    // Starts after the marker, whose slot is odd and would fail the check.
    for (std::size_t i = 1; i != found.size(); ++i)
        EXPECT_EQ(found[i].slot % 2, 0u);
    // If odd nodes were dropped from the walk as well as from the results, even nodes behind them
    // could be missed and this share would fall.
    EXPECT_GE(static_cast<double>(result.count), 0.95 * static_cast<double>(even_truth));
}

TEST(GraphRadiusSearch, AnEmptyGraphAndANegativeRadiusFindNothing) {
    graph_t empty;
    vector_store_t store(dimensions, 4);
    ASSERT_TRUE(empty.try_reserve({4, 1, 1}));
    float const query[dimensions] = {};
    growing_list_gt<candidate_t> found;
    EXPECT_EQ(empty.search_radius(bytes_of(query), 1e9f, 8, 0, store_metric_t{&store}, accept_all_t{}, found).count,
              0u);
    built_t built(100);
    // Squared distances are never below zero, so even the stored vector that equals the query lies
    // outside a negative radius.
    graph_search_result_t const result =
        built.graph.search_radius(bytes_of(query), -1.0f, 8, 0, store_metric_t{&built.store}, accept_all_t{}, found);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.count, 0u);
    // Both searches were given the same list, so this also shows that the one on the empty graph
    // appended nothing.
    EXPECT_TRUE(found.empty());
}
