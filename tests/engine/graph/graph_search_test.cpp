/*
 * Tests searches against hand-computed distances, an exact search, and a second walk written out
 * step by step. `indexed_t` builds the graph and vector store from a flat array, and its `query`
 * copies the answer out of context 0, where the search leaves it. Vectors are added in order, so
 * slots can be compared directly with positions in the array. The accept predicates also work on
 * slots: they decide what is returned, while refused nodes still lead the walk onward.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics/exact_search.hpp"
#include "test_vector_store.hpp"

using namespace ostra::quorvex;
using quorvex_test::accept_all_t;
using quorvex_test::add_vector;
using quorvex_test::bytes_of;
using quorvex_test::graph_t;
using quorvex_test::store_metric_t;
using quorvex_test::vector_store_t;

namespace {

struct indexed_t {
    std::size_t dimensions;
    // Must stay declared before `store`: members are initialised in declaration order, and the
    // sizes are computed from `values` because the constructor's parameter has already been moved
    // from.
    std::vector<float> values;
    graph_t graph;
    vector_store_t store;

    indexed_t(std::vector<float> vectors, std::size_t dims, graph_config_t config = {})
        : dimensions(dims), values(std::move(vectors)), graph(config), store(dims, values.size() / dims + 1) {
        EXPECT_TRUE(graph.try_reserve({values.size() / dims + 1, 1, 1}));
        // Keys start at 1000 while slots start at 0, so an answer that mixed up the two would not
        // pass for correct.
        for (std::size_t i = 0; i != values.size() / dims; ++i)
            EXPECT_FALSE(add_vector(graph, store, 1000 + i, values.data() + i * dims).error);
    }

    // Returns a copy because the next search works in the same context. Only the first
    // `result.count` entries of `best` belong to the answer.
    template <typename accept_at = accept_all_t>
    std::vector<candidate_t> query(float const* vector, std::size_t k, std::size_t limit, accept_at accept = {}) {
        graph_search_result_t result = graph.search(bytes_of(vector), k, limit, 0, store_metric_t{&store}, accept);
        EXPECT_FALSE(result.error);
        context_t const& context = graph.context(0);
        return std::vector<candidate_t>(context.best.begin(), context.best.begin() + result.count);
    }
};

} // namespace

TEST(GraphSearch, EmptyGraphAndZeroKFindNothing) {
    graph_t graph;
    vector_store_t store(2, 4);
    ASSERT_TRUE(graph.try_reserve({4, 1, 1}));
    float const query[2] = {0, 0};
    // Shared by both searches below: neither an empty graph nor a `k` of 0 may measure a single
    // distance. The insertion in between does not use this counter.
    std::size_t calls = 0;
    graph_search_result_t empty = graph.search(bytes_of(query), 5, 64, 0, store_metric_t{&store, &calls}, accept_all_t{});
    EXPECT_EQ(empty.count, 0u);
    EXPECT_FALSE(empty.error);
    ASSERT_FALSE(add_vector(graph, store, 1, query).error);
    graph_search_result_t none = graph.search(bytes_of(query), 0, 64, 0, store_metric_t{&store, &calls}, accept_all_t{});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(calls, 0u);
}

TEST(GraphSearch, SingleNodeIsFoundWithItsDistance) {
    indexed_t indexed({3, 4}, 2);
    float const query[2] = {0, 0};
    std::vector<candidate_t> const found = indexed.query(query, 10, 64);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slot, 0u);
    // The distance is the squared one, 3 * 3 + 4 * 4 = 25, without a square root.
    EXPECT_EQ(found[0].distance, 25.0f);
}

TEST(GraphSearch, KAboveNodeCountReturnsEveryNodeInAscendingDistance) {
    indexed_t indexed(quorvex_test::clustered_vectors(40, 3, 2, 5), 3);
    float const query[3] = {0, 0, 0};
    // A beam of 100 can never fill up with 40 nodes, so no node is dropped for being too far away.
    std::vector<candidate_t> const found = indexed.query(query, 100, 100);
    EXPECT_EQ(found.size(), 40u);
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), candidate_less_t{}));
}

TEST(GraphSearch, RefusedNodesGuideTheWalkButAreNeverReturned) {
    indexed_t indexed(quorvex_test::clustered_vectors(500, 4, 5, 6), 4);
    // The query equals the vector of slot 7, which is odd and therefore refused: the best match
    // has to guide the walk without being returned.
    float const* query = indexed.values.data() + 7 * 4;
    std::uint32_t const entry = indexed.graph.entry_slot();
    std::size_t checks = 0;
    std::set<std::uint32_t> checked;
    bool asked_twice = false;
    auto const refuse_odd_and_entry = [&](std::uint32_t slot) {
        ++checks;
        // Inserting into the set fails for a slot seen before, and the flag then stays set for the
        // rest of the search.
        asked_twice |= !checked.insert(slot).second;
        return slot % 2 == 0 && slot != entry;
    };
    std::vector<candidate_t> const found = indexed.query(query, 10, 64, refuse_odd_and_entry);
    EXPECT_EQ(found.size(), 10u);
    for (candidate_t const& candidate : found) {
        EXPECT_EQ(candidate.slot % 2, 0u);
        EXPECT_NE(candidate.slot, entry);
    }
    EXPECT_FALSE(asked_twice);
    EXPECT_GT(checks, 10u);

    // When everything is refused the search must still come to an end, with an empty answer and no
    // error.
    std::vector<candidate_t> const nothing = indexed.query(query, 10, 64, [](std::uint32_t) { return false; });
    EXPECT_TRUE(nothing.empty());
}

TEST(GraphSearch, EqualDistancesListTheLaterMetFirst) {
    // Two points at the same distance from the query; whichever the walk
    // meets second ranks first, so the order is the reverse of discovery.
    indexed_t indexed({1, 0, -1, 0}, 2);
    float const query[2] = {0, 0};
    std::vector<candidate_t> const found = indexed.query(query, 2, 64);
    ASSERT_EQ(found.size(), 2u);
    // Both squared distances are exactly 1, so comparing the floats for equality is sound here.
    EXPECT_EQ(found[0].distance, found[1].distance);
    // The walk starts at the entry, so the other point is met after it.
    EXPECT_NE(found[0].slot, indexed.graph.entry_slot());
    EXPECT_EQ(found[1].slot, indexed.graph.entry_slot());
}

TEST(GraphSearch, RecallAgainstExactSearchOnClusteredData) {
    std::size_t const dimensions = 16, count = 4000, queries = 200, k = 10;
    std::vector<float> const values = quorvex_test::clustered_vectors(count, dimensions, 20, 7);
    std::vector<float> const probes = quorvex_test::clustered_vectors(queries, dimensions, 20, 7 + 1);
    indexed_t indexed(values, dimensions);

    metric_punned_t const metric = metric_punned_t::builtin(dimensions, metric_kind_t::l2sq_k, scalar_kind_t::f32_k);
    // Rows are given as address, count and stride in bytes, here 16 * 4 = 64. The results are the
    // true neighbours that the graph's answers are scored against.
    exact_search_results_t const truth = exact_search_t{}({values.data(), count, dimensions * sizeof(float)},
                                                          {probes.data(), queries, dimensions * sizeof(float)}, k,
                                                          metric);
    ASSERT_TRUE(truth);
    std::size_t hits = 0;
    for (std::size_t q = 0; q != queries; ++q) {
        std::vector<candidate_t> const found = indexed.query(probes.data() + q * dimensions, k, 64);
        ASSERT_EQ(found.size(), k);
        // A set, because recall ignores the order within the first `k`. The offsets are row
        // numbers, which equal the slots of the graph.
        std::set<std::uint32_t> expected;
        for (std::size_t r = 0; r != k; ++r)
            expected.insert(truth.at(q)[r].offset);
        for (candidate_t const& candidate : found)
            hits += expected.count(candidate.slot);
    }
    double const recall = double(hits) / double(queries * k);
    // 200 queries with 10 neighbours each make 2000 expected hits, so at least 1900 must be found.
    EXPECT_GE(recall, 0.95);
}

TEST(GraphSearch, BeamNarrowerThanKIsWidenedToK) {
    indexed_t indexed(quorvex_test::clustered_vectors(30, 2, 2, 12), 2);
    float const query[2] = {0, 0};
    std::uint32_t const entry = indexed.graph.entry_slot();
    std::vector<candidate_t> const found =
        indexed.query(query, 5, 0, [entry](std::uint32_t slot) { return slot != entry; });
    EXPECT_EQ(found.size(), 5u);
}

namespace {

/// Records the slot of every (vector, slot) measurement.
struct recording_metric_t {
    vector_store_t const* store;
    // A pointer to the caller's list, so the call operator can be const and copies of the metric
    // all write to the same list.
    std::vector<std::uint32_t>* measured;

    float operator()(std::byte const* vector, std::uint32_t slot) const noexcept {
        measured->push_back(slot);
        return store->distance(vector, store->at(slot));
    }
};

} // namespace

TEST(GraphSearch, TheStartIsMeasuredOnceAndEveryMeasurementCounted) {
    // The descent hands its closest node and that node's distance to the
    // level-0 search, which starts without measuring it again: alone on its
    // graph, a node is measured once by each query.
    graph_config_t const narrow{4, 8};
    std::vector<float> const queries = quorvex_test::clustered_vectors(20, 4, 6, 37);
    for (std::size_t nodes : {1, 600}) {
        indexed_t indexed(quorvex_test::clustered_vectors(nodes, 4, 6, 31), 4, narrow);
        for (std::size_t q = 0; q != 20; ++q) {
            std::vector<std::uint32_t> measured;
            graph_search_result_t const result =
                indexed.graph.search(bytes_of(queries.data() + q * 4), 5, 16, 0,
                                     recording_metric_t{&indexed.store, &measured}, accept_all_t{});
            ASSERT_FALSE(result.error);
            EXPECT_EQ(result.distances_computed, measured.size());
            if (nodes == 1) {
                // Had the level-0 search measured its start again, the list would be {0, 0}.
                EXPECT_EQ(measured, std::vector<std::uint32_t>{0});
            }
        }
    }
}

namespace {

/// The search as defined one list at a time: the greedy descent, then a beam
/// search of level 0 that gathers and measures the unvisited neighbours of
/// the node it expands, and only then picks the next node. The graph's own
/// walk gathers the next node's list ahead; its answers must not differ.
std::vector<candidate_t> one_list_at_a_time(graph_t const& graph, vector_store_t const& store, float const* query,
                                            std::size_t k, std::size_t limit, bool (*accept)(std::uint32_t)) {
    store_metric_t const metric{&store};
    std::byte const* const vector = bytes_of(query);
    entry_point_t const entry = graph.entry_point();
    std::uint32_t closest = entry.slot;
    float closest_distance = metric(vector, closest);
    // Stops above level 0, which the beam search below handles. Each level starts from the closest
    // node found on the level before.
    for (level_t level = entry.top_level; level > 0; --level)
        for (bool changed = true; changed;) {
            changed = false;
            // The list belongs to the node that was closest when the pass began. It is read to its
            // end even if `closest` changes on the way, and the next pass then takes the new
            // node's list.
            neighbours_ref_t const list = graph.neighbours(graph.node_at(closest), level);
            for (std::size_t i = 0; i != list.size(); ++i) {
                std::uint32_t const neighbour = list[i];
                if (graph.node_at(neighbour).level() < level)
                    continue;
                float const distance = metric(vector, neighbour);
                // Only a strictly closer node may count as a change; otherwise two nodes at the
                // same distance could replace each other forever.
                if (ranks_before(distance, closest_distance)) {
                    closest_distance = distance;
                    closest = neighbour;
                    changed = true;
                }
            }
        }

    limit = std::max(limit, k);
    // The heap gives out its largest element, so distances go in negated: of -0.5 and -2 the top
    // is -0.5, the nearest waiting node.
    max_heap_gt<candidate_t, frontier_less_t> frontier;
    sorted_buffer_gt<candidate_t> best;
    EXPECT_TRUE(best.reserve(limit + 1));
    std::set<std::uint32_t> visited{closest};
    // Distance of the farthest candidate held in `best`. It is compared only once `best` is full,
    // so the starting 0 never excludes a node.
    float radius = 0;
    auto const meet = [&](std::uint32_t slot, float distance) {
        // Pushed before the predicate is asked, so a refused node is still expanded later.
        EXPECT_TRUE(frontier.push({-distance, slot}));
        if (accept(slot)) {
            best.insert({distance, slot}, limit);
            radius = best.back().distance;
        }
    };
    meet(closest, closest_distance);
    while (!frontier.empty()) {
        candidate_t const top = frontier.top();
        // With a limit of 2 and held distances 1 and 3, the radius is 3; a nearest waiting node at
        // 4 ends the walk, since all the others waiting are at least as far.
        if (best.size() >= limit && ranks_before(radius, -top.distance))
            break;
        frontier.pop();
        // The whole list is marked visited before anything is measured, so even a neighbour
        // dropped below is not measured a second time.
        std::vector<std::uint32_t> gathered;
        neighbours_ref_t const list = graph.neighbours(graph.node_at(top.slot), 0);
        for (std::size_t i = 0; i != list.size(); ++i)
            if (list[i] < graph.size() && visited.insert(list[i]).second)
                gathered.push_back(list[i]);
        for (std::uint32_t neighbour : gathered) {
            float const distance = metric(vector, neighbour);
            // The radius can shrink while one list is processed, so later neighbours in it face a
            // stricter test than earlier ones.
            if (best.size() < limit || ranks_before(distance, radius))
                meet(neighbour, distance);
        }
    }
    // The beam may be wider than the answer: a limit of 64 with a `k` of 10 keeps the 10 nearest.
    best.truncate(k);
    return std::vector<candidate_t>(best.begin(), best.end());
}

// Plain functions, so both predicates have the same pointer type and one loop can run over them.
bool accept_every_slot(std::uint32_t) { return true; }
bool accept_even_slots(std::uint32_t slot) { return slot % 2 == 0; }

} // namespace

TEST(GraphSearch, GatheringTheNextListAheadAnswersAsOneListAtATime) {
    constexpr std::size_t dims = 12;
    std::vector<float> const queries = quorvex_test::clustered_vectors(60, dims, 8, 53);
    // Runs with narrow lists and with the default configuration, and on each graph with both
    // predicates, four limits and 60 queries. Limits 1 and 10 both give a beam of 10, because `k`
    // is 10.
    for (graph_config_t const config : {graph_config_t{4, 8}, graph_config_t{}}) {
        indexed_t indexed(quorvex_test::clustered_vectors(3000, dims, 8, 51), dims, config);
        for (bool (*accept)(std::uint32_t) : {accept_every_slot, accept_even_slots})
            for (std::size_t limit : {1, 10, 64, 300})
                for (std::size_t q = 0; q != 60; ++q) {
                    float const* query = queries.data() + q * dims;
                    std::vector<candidate_t> const expected =
                        one_list_at_a_time(indexed.graph, indexed.store, query, 10, limit, accept);
                    std::vector<candidate_t> const found = indexed.query(
                        query, 10, limit, [accept](std::uint32_t slot) noexcept { return accept(slot); });
                    // Must be an ASSERT: the loop below indexes `expected` by the size of `found`.
                    ASSERT_EQ(found.size(), expected.size()) << limit << " " << q;
                    for (std::size_t i = 0; i != found.size(); ++i) {
                        EXPECT_EQ(found[i].slot, expected[i].slot) << limit << " " << q << " " << i;
                        // Compares the bits, which is stricter than float equality: 0.0 and -0.0
                        // compare equal as floats but differ here.
                        EXPECT_EQ(std::memcmp(&found[i].distance, &expected[i].distance, sizeof(float)), 0);
                    }
                }
    }
}
