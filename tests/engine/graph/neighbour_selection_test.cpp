#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/index_testing.hpp"
#include "test_vector_store.hpp"

using namespace ostra::quorvex;
using quorvex_test::graph_t;
using quorvex_test::store_metric_t;
using quorvex_test::vector_store_t;
using internals_t = detail::index_internals_gt<graph_t>;

namespace {

/// A graph of points (`dimensions` coordinates each, flattened), each made a
/// node of `level` and given a slot in order, with its vector in the store.
struct points_t {
    graph_t graph;
    vector_store_t store;

    points_t(std::size_t connectivity, std::size_t base_connectivity, std::vector<float> const& points,
             level_t level, std::size_t dimensions = 1, std::size_t capacity = 64)
        : graph(graph_config_t{connectivity, base_connectivity}), store(dimensions, capacity) {
        EXPECT_TRUE(graph.try_reserve({capacity, 1, 1}));
        for (std::size_t i = 0; i != points.size() / dimensions; ++i) {
            node_t const node = internals_t::node_make(graph, 1000, level);
            std::uint32_t slot = 0;
            EXPECT_TRUE(internals_t::append_node(graph, node, slot));
            store.record(slot, points.data() + i * dimensions);
        }
    }

    /// `best` of thread 0 filled with the given slots at their distance from
    /// the owner's slot, inserted in the order given.
    context_t& candidates_around(std::uint32_t owner, std::vector<std::uint32_t> const& slots) {
        context_t& context = graph.context(0);
        context.best.clear();
        EXPECT_TRUE(context.best.reserve(slots.size() + 1));
        for (std::uint32_t slot : slots)
            context.best.insert_reserved({store.distance(store.at(owner), store.at(slot)), slot});
        return context;
    }

    std::vector<std::uint32_t> list_of(std::uint32_t slot, level_t level) const {
        neighbours_ref_t const list = graph.neighbours(graph.node_at(slot), level);
        std::vector<std::uint32_t> slots;
        for (std::uint32_t i = 0; i != list.size(); ++i)
            slots.push_back(list[i]);
        return slots;
    }
};

/// The store's metric, saying that it gives (a, b) and (b, a) the same bits,
/// as squared L2 does: selections then measure kept candidates ahead.
struct symmetric_store_metric_t : store_metric_t {
    bool symmetric() const noexcept { return true; }
};

} // namespace

TEST(NeighbourSelection, CandidatesCloserToAChosenOneAreDropped) {
    struct case_t {
        std::size_t connectivity;
        std::vector<float> points; // slot order; the new node sits at 0
        std::vector<std::uint32_t> chosen;
    };
    case_t const cases[] = {
        {3, {1, 2, 3, 0}, {0}},     // +2 and +3 both lie closer to +1 than to 0
        {2, {1, -2, 3, 0}, {0, 1}}, // -2 is 9 from +1, not less than 4: kept, then the list is full
        {2, {1, -1, 3, 0}, {1, 0}}, // ties at 1: the later candidate ranks first, and +1 is 4 from -1
    };
    for (case_t const& c : cases) {
        points_t line(c.connectivity, 2 * c.connectivity, c.points, 0);
        std::uint32_t const new_slot = 3;
        context_t& context = line.candidates_around(new_slot, {0, 1, 2});
        store_metric_t metric{&line.store};
        span_gt<candidate_t> const chosen =
            internals_t::form_links_to_closest(line.graph, new_slot, 0, metric, context);
        std::vector<std::uint32_t> slots;
        for (candidate_t const& candidate : chosen)
            slots.push_back(candidate.slot);
        EXPECT_EQ(slots, c.chosen) << "connectivity " << c.connectivity;
        EXPECT_EQ(line.list_of(new_slot, 0), c.chosen);
    }
}

TEST(NeighbourSelection, EqualDistanceNeverRejects) {
    // The owner at (0, 0), a first choice at (2, 0); (1, 2) is 5 from both.
    points_t plane(2, 4, {2, 0, 1, 2, 0, 0}, 0, 2);
    context_t& context = plane.candidates_around(2, {0, 1});
    store_metric_t metric{&plane.store};
    EXPECT_EQ(internals_t::form_links_to_closest(plane.graph, 2, 0, metric, context).size(), 2u);
}

TEST(NeighbourSelection, FewerCandidatesThanConnectivityAreAllKeptWithoutMeasuring) {
    points_t line(4, 8, {1, 2, 3, 0}, 0);
    context_t& context = line.candidates_around(3, {0, 1, 2});
    std::size_t calls = 0;
    store_metric_t metric{&line.store, &calls};
    std::uint64_t steps = 0;
    EXPECT_EQ(internals_t::select_diverse(line.graph, context.best.data(), 3, 4, metric, context, steps), 3u);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(steps, 0u);
}

TEST(NeighbourSelection, RefineStepsCountComparisonsPassed) {
    // Owner at 0, candidates at 1, 10 and -11. +10 is 81 from +1, less than
    // its 100: rejected by the first kept, no step. -11 is 144 from +1, not
    // less than its 121: one comparison passed, kept.
    points_t line(3, 6, {1, 10, -11, 0}, 0);
    context_t& context = line.candidates_around(3, {0, 1, 2});
    store_metric_t metric{&line.store};
    std::uint64_t steps = 0;
    std::size_t const kept = internals_t::select_diverse(line.graph, context.best.data(), 3, 3, metric, context, steps);
    EXPECT_EQ(kept, 2u);
    EXPECT_EQ(steps, 1u);
    EXPECT_EQ(context.best[1].slot, 2u);
}

TEST(ReverseLinks, ListWithRoomGainsTheNewSlotWithoutMeasuring) {
    points_t line(2, 4, {1, 5, 0}, 1);
    std::uint32_t const new_slot = 2;
    std::vector<candidate_t> chosen{{1, 0}};
    std::size_t calls = 0;
    store_metric_t metric{&line.store, &calls};
    internals_t::form_reverse_links(line.graph, new_slot, {chosen.data(), 1}, 1, metric, line.graph.context(0));
    EXPECT_EQ(line.list_of(0, 1), (std::vector<std::uint32_t>{new_slot}));
    EXPECT_EQ(calls, 0u);
}

TEST(ReverseLinks, FullListIsReselectedAmongItsMembersAndTheNewNode) {
    // Owner at 0 with connectivity 2 on level 1, its list full with +1 and +3;
    // the new node at -1 competes: -1 and +1 (both at 1) survive, +3 is
    // closer to +1 than to the owner and drops out.
    points_t line(2, 4, {0, 1, 3, -1}, 1);
    neighbours_ref_t const list = line.graph.neighbours(line.graph.node_at(0), 1);
    list.push_back(1);
    list.push_back(2);
    std::uint32_t const new_slot = 3;
    // The new node's distance to the owner comes from its search, unmeasured here.
    std::vector<candidate_t> chosen{{1, 0}};
    std::size_t calls = 0;
    store_metric_t metric{&line.store, &calls};
    internals_t::form_reverse_links(line.graph, new_slot, {chosen.data(), 1}, 1, metric, line.graph.context(0));
    std::vector<std::uint32_t> const kept = line.list_of(0, 1);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), new_slot), 1);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 1u), 1);
    EXPECT_EQ(calls, 3u); // two distances to the owner, one diversity comparison
}

TEST(ReverseLinks, NewNodeCanLoseTheReselection) {
    // The owner at 0 keeps +1 and -1; the new node at +1.5 is closer to +1.
    points_t line(2, 4, {0, 1, -1, 1.5f}, 1);
    neighbours_ref_t const list = line.graph.neighbours(line.graph.node_at(0), 1);
    list.push_back(1);
    list.push_back(2);
    std::vector<candidate_t> chosen{{2.25f, 0}};
    store_metric_t metric{&line.store};
    internals_t::form_reverse_links(line.graph, 3, {chosen.data(), 1}, 1, metric, line.graph.context(0));
    std::vector<std::uint32_t> kept = line.list_of(0, 1);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 2}));
}

TEST(NeighbourSelection, MeasuringAheadKeepsTheSameCandidatesAndCountsTheSameSteps) {
    struct case_t {
        std::size_t count, capacity, dimensions;
        bool integers;
        std::size_t fewest_kept;
    };
    case_t const cases[] = {
        {12, 4, 3, true, 2},      // fewer candidates than one batch ahead, many equal distances
        {100, 16, 3, true, 3},    // several batches ahead for each kept candidate
        {150, 40, 16, false, 33}, // more kept than measure ahead: the rest at each candidate's turn
        {300, 64, 24, false, 33},
    };
    for (case_t const& c : cases) {
        std::mt19937 random(static_cast<unsigned>(c.count));
        std::normal_distribution<float> normal;
        std::vector<float> points((c.count + 1) * c.dimensions);
        // The owner, last, at the origin: in many dimensions random points
        // lie farther from each other than from it, and most are kept.
        for (std::size_t i = 0; i != c.count * c.dimensions; ++i)
            points[i] = c.integers ? std::round(3 * normal(random)) : normal(random);
        points_t cloud(c.capacity, 2 * c.capacity, points, 0, c.dimensions, c.count + 1);
        std::uint32_t const owner = static_cast<std::uint32_t>(c.count);
        std::vector<std::uint32_t> slots(c.count);
        for (std::uint32_t i = 0; i != c.count; ++i)
            slots[i] = i;
        auto const select = [&](auto metric) {
            context_t& context = cloud.candidates_around(owner, slots);
            std::uint64_t steps = 0;
            std::size_t const kept =
                internals_t::select_diverse(cloud.graph, context.best.data(), c.count, c.capacity, metric, context, steps);
            std::vector<std::uint64_t> outcome{steps};
            for (std::size_t i = 0; i != kept; ++i)
                outcome.push_back(context.best[i].slot);
            return outcome;
        };
        std::vector<std::uint64_t> const at_each_turn = select(store_metric_t{&cloud.store});
        std::vector<std::uint64_t> const ahead = select(symmetric_store_metric_t{{&cloud.store}});
        EXPECT_EQ(at_each_turn, ahead) << c.count << " candidates, capacity " << c.capacity;
        EXPECT_GE(ahead.size() - 1, c.fewest_kept) << c.count << " candidates";
    }
}
