/*
 * Runs one table of graph shapes through two paths: completing a config directly, and constructing
 * an index from it. Completion fills zeros and reports a bad shape through its error, while
 * construction stores the message as a refusal and falls back to the default shape. A last test
 * covers how the thread count is derived from the limits.
 */
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/graph_config.hpp"
#include "engine/graph/graph.hpp"

using namespace ostra::quorvex;

namespace {

constexpr char const* ropes_message_k = "Connectivity must be at least 2, otherwise the index degenerates into ropes";
constexpr char const* base_message_k = "Base layer should be at least as connected as the rest of the graph";

struct config_case_t {
    // A zero asks for a default: connectivity becomes 16 and the base becomes twice the
    // connectivity, so {8, 0} completes to {8, 16}.
    graph_config_t given;
    graph_config_t completed;
    char const* message; // null when the shape is accepted
};

std::vector<config_case_t> const config_cases{
    {{0, 0}, {16, 32}, nullptr},
    {{8, 0}, {8, 16}, nullptr},
    {{0, 40}, {16, 40}, nullptr},
    {{2, 2}, {2, 2}, nullptr},
    {{3, 7}, {3, 7}, nullptr},
    {{0, 8}, {16, 8}, base_message_k}, // the default connectivity is checked too
    {{4, 3}, {4, 3}, base_message_k},
    {{1, 5}, {1, 5}, ropes_message_k},
    {{1, 0}, {1, 2}, ropes_message_k}, // the ropes check comes first
};

} // namespace

TEST(GraphConfig, CompletionFillsDefaultsAndChecksShape) {
    for (config_case_t const& c : config_cases) {
        graph_config_t config = c.given;
        ostra::quorvex::error_t error = complete_graph_config(config);
        // The message is taken out before the shape is compared, because completion fills the
        // config even when it reports an error: {1, 0} still becomes {1, 2}.
        char const* const message = error.release();
        EXPECT_EQ(config.connectivity, c.completed.connectivity)
            << c.given.connectivity << "," << c.given.base_connectivity;
        EXPECT_EQ(config.base_connectivity, c.completed.base_connectivity);
        if (c.message)
            EXPECT_STREQ(message, c.message);
        else
            EXPECT_EQ(message, nullptr);
    }
}

TEST(GraphConfig, ConstructionRefusesAnInvalidShapeWithItsMessage) {
    for (config_case_t const& c : config_cases) {
        index_gt<> const index(c.given);
        if (!c.message) {
            EXPECT_EQ(index.refusal(), nullptr);
            EXPECT_EQ(index.config().connectivity, c.completed.connectivity);
            EXPECT_EQ(index.config().base_connectivity, c.completed.base_connectivity);
            // Accepted shapes end here; the checks below are for refused ones.
            continue;
        }
        EXPECT_STREQ(index.refusal(), c.message) << c.given.connectivity << "," << c.given.base_connectivity;
        // The refused graph keeps the default shape, so it is still safe to use.
        EXPECT_EQ(index.config().connectivity, 16u);
        EXPECT_EQ(index.config().base_connectivity, 32u);
    }
}

TEST(GraphConfig, ThreadsAreTheLargerOfTheTwoCounts) {
    EXPECT_EQ((index_limits_t{10, 2, 5}.threads()), 5u);
    EXPECT_EQ((index_limits_t{10, 7, 3}.threads()), 7u);
    // Default limits hold zero for both counts, so the larger is zero too.
    EXPECT_EQ((index_limits_t{}.threads()), 0u);
}
