/*
 * Tests how nodes enter the graph, from the random draw of their level to the links they end up
 * with, and how an existing slot is linked again for a new vector. The vectors live in a separate
 * store: the graph receives bytes and a metric, and reports the slot through a callback that lets
 * the caller record the vector. Capacity has to be reserved before nodes are added, and every
 * result carries an error to check. Whole graphs are compared through the raw bytes of their node
 * records.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/level_sampling.hpp"
#include "test_vector_store.hpp"

using namespace ostra::quorvex;
using quorvex_test::add_vector;
using quorvex_test::graph_t;
using quorvex_test::store_metric_t;
using quorvex_test::vector_store_t;

namespace {

// Builds a graph and its store together, adding the vectors of a flat array one after another with
// keys 0, 1, 2 and so on. `capacity` must be at least the number of vectors, or the later
// insertions are refused.
struct built_graph_t {
    graph_t graph;
    vector_store_t store;

    built_graph_t(std::vector<float> const& values, std::size_t dimensions, std::size_t capacity,
                  graph_config_t config = {})
        : graph(config), store(dimensions, capacity) {
        EXPECT_TRUE(graph.try_reserve({capacity, 1, 1}));
        for (std::size_t i = 0; i != values.size() / dimensions; ++i) {
            add_result_t result = add_vector(graph, store, i, values.data() + i * dimensions);
            // EXPECT is used because ASSERT cannot return from a constructor. The message is
            // released only when the check fails, since the streamed part is not evaluated
            // otherwise.
            EXPECT_FALSE(result.error) << result.error.release();
        }
    }

    /// Every node record's bytes, slot by slot.
    std::vector<std::string> records() const {
        std::vector<std::string> bytes;
        for (std::size_t slot = 0; slot != graph.size(); ++slot) {
            node_t const node = graph.node_at(slot);
            // The length depends on the node's level, because a node has one neighbour list for
            // each level it reaches. Passing pointer and length keeps zero bytes inside the
            // record.
            bytes.emplace_back(reinterpret_cast<char const*>(node.data()), graph.node_bytes(node.level()));
        }
        return bytes;
    }
};

} // namespace

TEST(LevelSampling, ParkMillerStepIsExact) {
    // 16807^k mod (2^31 - 1) from a state of 1, computed in 64 bits.
    std::uint64_t expected = 1;
    std::uint32_t state = 1;
    for (int i = 0; i != 10000; ++i) {
        // The state stays below 2^31 and 16807 is below 2^15, so the product stays below 2^46 and
        // cannot overflow 64 bits. The first two states are 16807 and 282475249.
        expected = expected * 16807 % 2147483647;
        state = park_miller_next(state);
        ASSERT_EQ(state, expected);
    }
}

TEST(LevelSampling, LevelsThinOutByConnectivity) {
    std::uint32_t state = 1;
    // If one node in sixteen passes on to each next level, 160000 draws leave about 150000 nodes
    // at level 0, 9375 at level 1 and 586 at level 2. The second ratio rests on far fewer nodes,
    // hence its wider tolerance below.
    double const multiplier = 1.0 / std::log(16.0);
    std::size_t counts[4] = {};
    for (int i = 0; i != 160000; ++i) {
        level_t const level = sample_level(state, multiplier);
        ASSERT_GE(level, 0);
        // Levels from 4 up are legal but rare, and the array has no counter for them.
        if (level < 4)
            ++counts[level];
    }
    // Each level holds about one node in sixteen of the one below.
    EXPECT_NEAR(double(counts[1]) / counts[0], 1.0 / 16, 0.01);
    EXPECT_NEAR(double(counts[2]) / counts[1], 1.0 / 16, 0.02);
}

TEST(GraphInsertion, FirstNodeBecomesTheEntryAndLinksNothing) {
    graph_t graph;
    vector_store_t store(2, 64);
    ASSERT_TRUE(graph.try_reserve({64, 1, 1}));
    float const vector[2] = {1, 2};
    add_result_t result = add_vector(graph, store, 42, vector);
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.new_size, 1u);
    EXPECT_EQ(result.slot, 0u);
    // With no other node present there is nothing to walk or measure, so all the work counters
    // stay at zero.
    EXPECT_EQ(result.nodes_expanded + result.distances_computed + result.link_refine_steps +
                  result.reverse_refine_steps,
              0u);
    EXPECT_EQ(graph.entry_slot(), 0u);
    EXPECT_EQ(graph.top_level(), graph.node_at(0).level());
    EXPECT_EQ(graph.node_at(0).key(), 42u);
    // The first node may be drawn above level 0, so the lists of all its levels are checked, not
    // only the lowest.
    for (level_t level = 0; level <= graph.top_level(); ++level)
        EXPECT_EQ(graph.neighbours(graph.node_at(0), level).size(), 0u);
}

TEST(GraphInsertion, RefusesWithoutCapacity) {
    float const vector[2] = {1, 2};
    {
        // A graph without any reservation must answer with the same error as a full one.
        graph_t never_reserved;
        vector_store_t store(2, 1);
        add_result_t result = add_vector(never_reserved, store, 1, vector);
        EXPECT_STREQ(result.error.release(), "Reserve capacity ahead of insertions!");
        EXPECT_EQ(never_reserved.size(), 0u);
    }
    graph_t graph;
    // The store has room for 128 vectors, so the refusal of the fourth insertion can only come
    // from the graph.
    vector_store_t store(2, 128);
    ASSERT_TRUE(graph.try_reserve({3, 1, 1}));
    for (std::uint64_t key = 0; key != 3; ++key)
        ASSERT_FALSE(add_vector(graph, store, key, vector).error);
    bool recorded = false;
    // Calls the graph directly to watch the callback: a refused insertion must not report a slot,
    // or the caller would record a vector that belongs to no node.
    add_result_t result = graph.add(3, quorvex_test::bytes_of(vector), store_metric_t{&store}, 0, 0,
                                    [&](std::uint32_t) { recorded = true; });
    EXPECT_STREQ(result.error.release(), "Reserve capacity ahead of insertions!");
    EXPECT_EQ(result.new_size, 0u);
    EXPECT_EQ(graph.size(), 3u);
    EXPECT_FALSE(recorded);
}

TEST(GraphInsertion, EveryLinkPointsAtAnExistingSlotAndListsRespectCapacity) {
    std::size_t const dimensions = 4;
    std::vector<float> const values = quorvex_test::clustered_vectors(600, dimensions, 5, 1);
    built_graph_t built(values, dimensions, 600, {4, 8});
    std::size_t linked = 0;
    for (std::size_t slot = 0; slot != built.graph.size(); ++slot) {
        node_t const node = built.graph.node_at(slot);
        for (level_t level = 0; level <= node.level(); ++level) {
            neighbours_ref_t const list = built.graph.neighbours(node, level);
            // The configuration {4, 8} allows 4 links on the upper levels and 8 on level 0.
            ASSERT_LE(list.size(), level == 0 ? 8u : 4u);
            for (std::uint32_t i = 0; i != list.size(); ++i) {
                ASSERT_LT(list[i], built.graph.size());
                ASSERT_NE(list[i], slot);
                // A node has no list above its own level, so a link to a lower node would lead a
                // walk on this level to a list that does not exist.
                ASSERT_GE(built.graph.node_at(list[i]).level(), level);
            }
            linked += list.size();
        }
    }
    // Keeps the checks above from passing on empty lists: there must be more links than nodes.
    EXPECT_GT(linked, 600u);
    EXPECT_EQ(quorvex_test::count_reachable(built.graph), 600u);
    EXPECT_GE(built.graph.node_at(built.graph.entry_slot()).level(), built.graph.top_level());
}

TEST(GraphInsertion, ExpansionOfOneGivesAtMostOneOwnLinkPerLevel) {
    std::size_t const dimensions = 3;
    std::vector<float> const values = quorvex_test::clustered_vectors(50, dimensions, 3, 2);
    graph_t graph;
    vector_store_t store(dimensions, 64);
    ASSERT_TRUE(graph.try_reserve({64, 1, 1}));
    for (std::size_t i = 0; i != 49; ++i)
        ASSERT_FALSE(add_vector(graph, store, i, values.data() + i * dimensions).error);
    // The first 49 nodes use the default expansion and only the last one uses 1, so its search
    // keeps a single candidate to link to. Links that other nodes make back to it are in their
    // lists and do not affect the count.
    add_result_t result = add_vector(graph, store, 49, values.data() + 49 * dimensions, 0, 1);
    ASSERT_FALSE(result.error);
    node_t const node = graph.node_at(result.slot);
    for (level_t level = 0; level <= std::min(node.level(), graph.top_level()); ++level)
        EXPECT_LE(graph.neighbours(node, level).size(), 1u) << "level " << level;
}

TEST(GraphInsertion, ReplayOnOneThreadBuildsIdenticalRecords) {
    std::vector<float> const values = quorvex_test::clustered_vectors(1500, 8, 6, 3);
    built_graph_t first(values, 8, 2048), second(values, 8, 2048);
    // Equality also requires both graphs to draw the same levels, since the level decides the
    // length of each record.
    EXPECT_EQ(first.records(), second.records());
    EXPECT_EQ(first.graph.entry_slot(), second.graph.entry_slot());
    EXPECT_EQ(first.graph.top_level(), second.graph.top_level());
}

TEST(GraphInsertion, RelinkKeepsLevelReplacesKeyAndLinksAgain) {
    std::size_t const dimensions = 4;
    std::vector<float> const values = quorvex_test::clustered_vectors(300, dimensions, 4, 4);
    built_graph_t built(values, dimensions, 300);
    std::uint32_t const slot = 17;
    level_t const level = built.graph.node_at(slot).level();
    float const moved[4] = {9, 9, 9, 9};
    bool recorded = false;
    // Reuses an occupied slot for another key and vector. The callback stores the new vector, and
    // `recorded` becomes true only if it is given the slot that was asked for.
    add_result_t result = built.graph.relink(slot, 777, quorvex_test::bytes_of(moved), store_metric_t{&built.store},
                                             0, 0, [&](std::uint32_t s) {
                                                 recorded = s == slot;
                                                 built.store.record(s, moved);
                                             });
    ASSERT_FALSE(result.error);
    EXPECT_TRUE(recorded);
    // No node was added, so no new size is reported, and the graph still counts 300 nodes.
    EXPECT_EQ(result.new_size, 0u);
    EXPECT_EQ(result.slot, slot);
    EXPECT_EQ(result.link_refine_steps + result.reverse_refine_steps, 0u);
    EXPECT_GT(result.distances_computed, 0u);
    EXPECT_EQ(built.graph.size(), 300u);
    EXPECT_EQ(built.graph.node_at(slot).level(), level);
    EXPECT_EQ(built.graph.node_at(slot).key(), 777u);
    neighbours_ref_t const list = built.graph.neighbours(built.graph.node_at(slot), 0);
    ASSERT_GT(list.size(), 0u);
    // The node keeps its slot while it is linked again, and older links may still lead there, so
    // its own slot has to be kept out of its list.
    for (std::uint32_t i = 0; i != list.size(); ++i)
        EXPECT_NE(list[i], slot);
}

TEST(GraphInsertion, TopLevelIsTheHighestNodeLevelAndItsNodeTheEntry) {
    std::vector<float> const values = quorvex_test::clustered_vectors(2000, 2, 4, 8);
    built_graph_t built(values, 2, 2048, {2, 4}); // connectivity 2 gives many levels
    level_t highest = 0;
    for (std::size_t slot = 0; slot != built.graph.size(); ++slot)
        highest = std::max(highest, built.graph.node_at(slot).level());
    // Makes sure that the graph really has several levels; with one or two the comparisons below
    // would prove little.
    EXPECT_GT(highest, 2);
    EXPECT_EQ(built.graph.top_level(), highest);
    EXPECT_EQ(built.graph.node_at(built.graph.entry_slot()).level(), highest);
}

TEST(GraphInsertion, ExpansionZeroMeans128) {
    std::size_t const dimensions = 4;
    std::vector<float> const values = quorvex_test::clustered_vectors(400, dimensions, 4, 9);
    // Every call starts with a fresh graph and store, so only the expansion differs between the
    // compared records.
    auto build = [&](std::size_t expansion) {
        graph_t graph;
        vector_store_t store(dimensions, 400);
        EXPECT_TRUE(graph.try_reserve({400, 1, 1}));
        for (std::size_t i = 0; i != 400; ++i)
            EXPECT_FALSE(add_vector(graph, store, i, values.data() + i * dimensions, 0, expansion).error);
        std::vector<std::string> records;
        for (std::size_t slot = 0; slot != graph.size(); ++slot) {
            node_t const node = graph.node_at(slot);
            records.emplace_back(reinterpret_cast<char const*>(node.data()), graph.node_bytes(node.level()));
        }
        return records;
    };
    EXPECT_EQ(build(0), build(128));
    // Shows that the expansion does influence the links, so the equality above is not trivially
    // true.
    EXPECT_NE(build(0), build(4));
}

TEST(GraphInsertion, RelinkedSlotIsNeverListedTwice) {
    std::size_t const dimensions = 3;
    std::vector<float> const values = quorvex_test::clustered_vectors(200, dimensions, 2, 10);
    built_graph_t built(values, dimensions, 200);
    for (std::uint32_t slot : {5u, 50u, 150u}) {
        // Slot 5 takes the vector of slot 6, slot 50 that of 51 and slot 150 that of 151. The
        // pointer leads into `values`, which relinking leaves unchanged.
        float const* moved = values.data() + ((slot + 1) % 200) * dimensions; // next to a neighbour
        add_result_t result =
            built.graph.relink(slot, 1000 + slot, quorvex_test::bytes_of(moved), store_metric_t{&built.store}, 0, 0,
                               [&](std::uint32_t s) { built.store.record(s, moved); });
        ASSERT_FALSE(result.error);
    }
    // Every node is checked, not just the three moved ones: a node that already linked to a moved
    // slot may be offered the same slot again as a new neighbour. A repeated entry makes the set
    // smaller than the list.
    for (std::size_t slot = 0; slot != built.graph.size(); ++slot) {
        node_t const node = built.graph.node_at(slot);
        for (level_t level = 0; level <= node.level(); ++level) {
            neighbours_ref_t const list = built.graph.neighbours(node, level);
            std::set<std::uint32_t> distinct;
            for (std::uint32_t i = 0; i != list.size(); ++i)
                distinct.insert(list[i]);
            ASSERT_EQ(distinct.size(), list.size()) << "slot " << slot << " level " << level;
        }
    }
}
