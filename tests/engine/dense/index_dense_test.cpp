/*
 * Follows a dense index from make through reservation, additions and searches to clear, reset and
 * move, checking exact messages, counts and capacities. An index has to be made with a metric and
 * then reserved before it takes vectors, and each missing step has its own message. Clearing keeps
 * the reservation, whereas a reset drops it but keeps the metric and configuration.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/dense_test_index.hpp"
#include "engine/dense/index_dense.hpp"
#include "engine/graph/test_vector_store.hpp"

using namespace dense_test;

TEST(DenseMake, DefaultsAndConfigurationMessages) {
    metric_punned_t const metric = metric_punned_t::builtin(4, metric_kind_t::cos_k, scalar_kind_t::f32_k);
    struct case_t {
        std::size_t connectivity, base_connectivity;
        std::size_t expected_connectivity, expected_base;
        char const* message;
    };
    // Zero asks for a default: connectivity becomes 16 and the base layer twice the connectivity,
    // so 8 gives 16. Defaults are filled in before the check, which is why a base of 10 alone is
    // refused: it is less than 16.
    case_t const cases[] = {
        {0, 0, 16, 32, nullptr},
        {8, 0, 8, 16, nullptr},
        {0, 10, 0, 0, "Base layer should be at least as connected as the rest of the graph"},
        {1, 50, 0, 0, "Connectivity must be at least 2, otherwise the index degenerates into ropes"},
    };
    for (case_t const& c : cases) {
        index_dense_config_t config;
        config.connectivity = c.connectivity;
        config.base_connectivity = c.base_connectivity;
        index_t::state_result_t made = index_t::make(metric, config);
        if (c.message) {
            EXPECT_STREQ(made.error.release(), c.message);
            // A failed make leaves an index without a graph, so callers have to look at the error
            // before they use the index.
            EXPECT_EQ(made.index.graph(), nullptr);
        } else {
            ASSERT_FALSE(made.error);
            EXPECT_EQ(made.index.config().connectivity, c.expected_connectivity);
            EXPECT_EQ(made.index.config().base_connectivity, c.expected_base);
            EXPECT_EQ(made.index.config().expansion_add, 128u);
            EXPECT_EQ(made.index.config().expansion_search, 64u);
        }
    }
    // The unsupported pairing is not reported by builtin, which still returns a metric; make is
    // where it gets refused.
    index_t::state_result_t unusable =
        index_t::make(metric_punned_t::builtin(4, metric_kind_t::haversine_k, scalar_kind_t::i8_k), {});
    EXPECT_STREQ(unusable.error.release(), "Metric won't be initialized!");
}

TEST(DenseMake, IndexWithoutMetricIsEmptyAndRefusesAdditions) {
    index_t::state_result_t made = index_t::make(metric_punned_t{}, {});
    ASSERT_FALSE(made.error);
    index_t& index = made.index;
    // Reserving works without a metric. It is done first so that the addition below fails for the
    // missing metric and not for missing thread ids.
    EXPECT_TRUE(index.try_reserve({10, 1, 1}));
    float const vector[2] = {1, 2};
    EXPECT_STREQ(index.add(1, vector).error.release(), "Index has no metric!");
    EXPECT_EQ(index.size(), 0u);
    index_t::search_result_t searched = index.search(vector, 3);
    EXPECT_STREQ(searched.error.release(), "Index has no metric!");
    EXPECT_EQ(searched.size(), 0u);
    index_t::search_result_t filtered = index.filtered_search(
        vector, 3, [](std::uint64_t, void*) { return 1; }, nullptr);
    EXPECT_STREQ(filtered.error.release(), "Index has no metric!");

    // A default-constructed index lacks even a graph. Adding reports that, while size, capacity,
    // search and remove answer as for an empty index.
    index_t shell;
    EXPECT_EQ(shell.size(), 0u);
    EXPECT_EQ(shell.capacity(), 0u);
    EXPECT_STREQ(shell.add(1, vector).error.release(), "Index has no graph!");
    EXPECT_EQ(shell.search(vector, 3).size(), 0u);
    EXPECT_EQ(shell.remove(1).changed_count, 0u);
}

TEST(DenseReserve, CapacityFollowsTheKeyTable) {
    index_t index = make_index(4);
    ASSERT_TRUE(index.try_reserve({1024, 1, 1}));
    // The key table grows in powers of two and is filled to two thirds at most. 1024 entries need
    // 1536 positions, which rounds up to 2048; 1000 need 1500 and get the same. The smallest table
    // has 64.
    EXPECT_EQ(index.capacity(), 2048u);
    ASSERT_TRUE(index.try_reserve({1000, 1, 1}));
    EXPECT_EQ(index.capacity(), 2048u);
    index_t small = make_index(4);
    ASSERT_TRUE(small.try_reserve({1, 1, 1}));
    EXPECT_EQ(small.capacity(), 64u);
}

TEST(DenseReserve, ThreadIdsFollowTheLargerCount) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({64, 2, 5}));
    float const vector[2] = {0, 0};
    for (std::size_t thread = 0; thread != 5; ++thread)
        expect_added(index.add(thread, vector, thread));
    // With counts of 2 and 5 the valid ids are 0 to 4, so 5 is the first one out of range.
    EXPECT_STREQ(index.add(9, vector, 5).error.release(), "Thread id out of range!");
}

TEST(DenseReserve, UnreservedIndexHasNoThreadIds) {
    index_t index = make_index(2);
    float const vector[2] = {0, 0};
    EXPECT_STREQ(index.add(1, vector).error.release(), "No thread ids: reserve the index first!");
}

TEST(DenseKeys, ClearKeepsCapacityAndAcceptsAddsAtOnce) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({100, 1, 1}));
    float const vector[2] = {1, 1};
    // All ten keys share one vector, so a node that survived the clear would be as near to the
    // query as key 3. The search below asks for five results and must still find just one.
    for (std::uint64_t key = 0; key != 10; ++key)
        expect_added(index.add(key, vector));
    std::size_t const capacity = index.capacity();
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.capacity(), capacity);
    for (std::uint64_t key = 0; key != 10; ++key)
        EXPECT_FALSE(index.contains(key));
    expect_added(index.add(3, vector));
    EXPECT_EQ(keys_near(index, vector, 5), (std::vector<std::uint64_t>{3}));
}

TEST(DenseKeys, ResetEmptiesButKeepsConfigurationAndMetric) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({100, 2, 2}));
    float const vector[2] = {1, 1};
    expect_added(index.add(1, vector));
    index.reset();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.capacity(), 0u);
    EXPECT_FALSE(index.contains(1));
    EXPECT_TRUE(index.has_metric());
    EXPECT_EQ(index.config().connectivity, 16u);
    // Reset gives up the thread ids along with the capacity, so adding needs a new reservation.
    // After clear it does not.
    EXPECT_STREQ(index.add(2, vector).error.release(), "No thread ids: reserve the index first!");
    ASSERT_TRUE(index.try_reserve({10, 1, 1}));
    expect_added(index.add(2, vector));
}

TEST(DenseKeys, MovedFromIndexHoldsNothing) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({10, 1, 1}));
    float const vector[2] = {1, 1};
    expect_added(index.add(1, vector));
    index_t moved = std::move(index);
    // Reading the moved-from index is intended: it must be left as an empty shell, not sharing the
    // graph with `moved`.
    EXPECT_EQ(index.graph(), nullptr);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(moved.contains(1));
    EXPECT_EQ(keys_near(moved, vector, 1), (std::vector<std::uint64_t>{1}));
}
