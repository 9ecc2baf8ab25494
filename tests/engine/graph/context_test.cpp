/*
 * Checks that a default-constructed context starts without storage, with its four containers at
 * capacity 0 and its counters at zero, while `level_state` alone begins at a nonzero value.
 */
#include <gtest/gtest.h>

#include "engine/graph/context.hpp"

using namespace ostra::quorvex;

TEST(Context, NewContextHasNoArraysZeroCountersAndLevelStateOne) {
    context_t const context;
    EXPECT_EQ(context.best.capacity(), 0u);
    EXPECT_EQ(context.best.data(), nullptr);
    EXPECT_EQ(context.refine_pool.capacity(), 0u);
    EXPECT_EQ(context.frontier.capacity(), 0u);
    EXPECT_EQ(context.visited.capacity(), 0u);
    EXPECT_EQ(context.level_state, 1u);
    EXPECT_EQ(context.walk_doubt, 0u);
    EXPECT_EQ(context.nodes_expanded, 0u);
    EXPECT_EQ(context.distances_computed, 0u);
    EXPECT_EQ(context.link_refine_steps, 0u);
    EXPECT_EQ(context.reverse_refine_steps, 0u);
}
