/*
 * Builds two graphs from the same vectors, one with a metric that measures a pair per call and one
 * whose metric also takes a whole list of slots, and requires equal saved bytes and equal search
 * outcomes. The graph picks a slot for each row and a callback records the row in the store under
 * it, so a metric can later find the row by slot. Building, filtered searching and relinking are
 * compared this way, all on thread 0. Two smaller tests call the symmetry query and the
 * slot-measuring helper directly, with distances small enough to work out by hand.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/batch_measure.hpp"
#include "test_vector_store.hpp"

// Measuring gathered slots in one batch call must build and search exactly
// as measuring them one pair at a time: the same links, bytes and results.

using namespace ostra::quorvex;
using quorvex_test::bytes_of;
using quorvex_test::graph_t;
using quorvex_test::store_metric_t;
using quorvex_test::vector_store_t;

namespace {

/// The store's metric with batch forms, measured through `metric_punned_t::batch`.
struct batched_store_metric_t {
    vector_store_t const* store;
    metric_punned_t metric;
    // The count lives outside the metric because the measuring methods are const and a new metric
    // is made for each addition; through the pointer they all raise one total. Null turns counting
    // off.
    std::size_t* batches = nullptr;
    /// Whether to let the graph measure (b, a) for (a, b), as the metric allows.
    bool claims_symmetry = false;

    // Both sides must agree: a claim over a metric that is not symmetric still yields false, and
    // so does a symmetric metric without the claim.
    bool symmetric() const noexcept { return claims_symmetry && metric.symmetric(); }

    float operator()(std::byte const* vector, std::uint32_t slot) const noexcept {
        return metric(vector, store->at(slot));
    }
    float operator()(std::uint32_t a, std::uint32_t b) const noexcept { return metric(store->at(a), store->at(b)); }

    void batch(std::byte const* vector, std::uint32_t const* slots, std::size_t count, float* distances) const noexcept {
        measure_(vector, slots, count, distances);
    }
    // Only the first operand differs between the two batch forms. Here it is a slot, so its row is
    // looked up once and then measured like an outside vector.
    void batch(std::uint32_t first, std::uint32_t const* slots, std::size_t count, float* distances) const noexcept {
        measure_(store->at(first), slots, count, distances);
    }

  private:
    void measure_(void const* first, std::uint32_t const* slots, std::size_t count, float* distances) const noexcept {
        if (batches)
            ++*batches;
        // The slots come in any order and need not be neighbours, so their row addresses are
        // gathered first. Address i belongs to slots[i], which keeps distances[i] matched to the
        // slot the caller listed at i.
        std::vector<void const*> addresses;
        for (std::size_t i = 0; i != count; ++i)
            addresses.push_back(store->at(slots[i]));
        metric.batch(first, addresses.data(), count, distances);
    }
};

/// A graph built from `values` on thread 0 with `metric`, its store, and the
/// counters of every addition.
template <typename metric_maker_at> struct graph_build_t {
    graph_t graph;
    vector_store_t store;
    // Four entries per added row, in order of addition, so comparing two builds finds a difference
    // in any single addition and not just in the totals.
    std::vector<std::size_t> counters;

    graph_build_t(graph_config_t config, std::vector<float> const& values, std::size_t dimensions,
                  std::size_t expansion, metric_maker_at make_metric)
        : graph(config), store(dimensions, values.size() / dimensions) {
        // The rows lie end to end in values: with 3 dimensions, 1200 floats are 400 rows and row 2
        // starts at float 6.
        std::size_t const count = values.size() / dimensions;
        EXPECT_TRUE(graph.try_reserve({count, 1, 1}));
        for (std::size_t i = 0; i != count; ++i) {
            float const* vector = values.data() + i * dimensions;
            // The row index is the key, while the slot is the graph's choice and is known only
            // inside the callback. Recording the row there is what lets later additions measure
            // against it.
            add_result_t added = graph.add(i, bytes_of(vector), make_metric(store), expansion, 0,
                                           [&](std::uint32_t slot) { store.record(slot, vector); });
            EXPECT_FALSE(added.error) << added.error.release();
            counters.insert(counters.end(), {added.nodes_expanded, added.distances_computed,
                                             added.link_refine_steps, added.reverse_refine_steps});
        }
    }

    std::string saved() const { return quorvex_test::saved_bytes(graph); }
};

// Lets the type of the lambda be deduced, since a lambda's type has no name to write in
// graph_build_t's argument list.
template <typename metric_maker_at>
graph_build_t<metric_maker_at> build_with(graph_config_t config, std::vector<float> const& values,
                                          std::size_t dimensions, std::size_t expansion, metric_maker_at make) {
    return graph_build_t<metric_maker_at>(config, values, dimensions, expansion, make);
}

/// Slots, distances and counters of a search, flattened for comparison.
template <typename metric_at>
std::vector<double> search_outcome(graph_t& graph, float const* query, std::size_t k, std::size_t limit,
                                   metric_at const& metric) {
    // The filter turns away slots 3, 10, 17 and so on, so the two metrics are also compared where
    // some visited nodes may not be returned.
    graph_search_result_t found =
        graph.search(bytes_of(query), k, limit, 0, metric, [](std::uint32_t slot) { return slot % 7 != 3; });
    EXPECT_FALSE(found.error);
    // Doubles hold every 32-bit slot and every float exactly, so comparing the flattened lists
    // with == loses nothing. The count comes first, so outcomes of different length already differ
    // there.
    std::vector<double> outcome{double(found.count), double(found.nodes_expanded), double(found.distances_computed)};
    for (std::size_t i = 0; i != found.count; ++i) {
        // The result carries only counts and the error; the matches themselves are read from
        // context 0, the one the search ran on.
        outcome.push_back(graph.context(0).best[i].slot);
        outcome.push_back(graph.context(0).best[i].distance);
    }
    return outcome;
}

metric_punned_t l2sq_of(std::size_t dimensions) {
    return metric_punned_t::builtin(dimensions, metric_kind_t::l2sq_k, scalar_kind_t::f32_k);
}

} // namespace

TEST(BatchedMeasuring, BuildsAndSearchesExactlyAsPairAtATime) {
    struct case_t {
        graph_config_t config;
        std::size_t count, dimensions, expansion;
    };
    // Small lists, the default shape, and a base list longer than one batch.
    case_t const cases[] = {
        {{2, 4}, 400, 3, 16},
        {{16, 32}, 1500, 8, 64},
        {{12, 90}, 1200, 5, 120},
    };
    for (case_t const& c : cases)
    for (bool const symmetric : {false, true}) {
        // Integer coordinates make many equal distances, so tie handling shows.
        std::vector<float> values = quorvex_test::clustered_vectors(c.count, c.dimensions, 5, 11);
        // The cast drops the fraction, so 2.1 and 2.7 both become 2 and -0.4 becomes 0.
        for (float& value : values)
            value = float(int(value));
        metric_punned_t const metric = l2sq_of(c.dimensions);
        // Without this, the pass with symmetric set could quietly repeat the other one, because
        // the claim counts only when the metric itself is symmetric.
        ASSERT_TRUE(metric.symmetric());
        // Declared inside the loops, so each pass starts from zero and the check below sees the
        // batches of its own build alone.
        std::size_t batches = 0;
        auto pairwise = build_with(c.config, values, c.dimensions, c.expansion,
                                   [](vector_store_t const& store) { return store_metric_t{&store}; });
        auto batched = build_with(c.config, values, c.dimensions, c.expansion, [&](vector_store_t const& store) {
            return batched_store_metric_t{&store, metric, &batches, symmetric};
        });
        SCOPED_TRACE("connectivity " + std::to_string(c.config.connectivity) + (symmetric ? ", symmetric" : ""));
        // Guards against an empty comparison: if the graph ignored the batch forms, both builds
        // would measure by pairs and agree trivially.
        EXPECT_GT(batches, c.count) << "the batched build measured in batches";
        EXPECT_EQ(pairwise.saved(), batched.saved());
        // Measuring the closest candidate ahead may measure a few more pairs.
        if (!symmetric) {
            // With symmetry claimed only the counters may differ; the bytes compared above must
            // still be equal.
            EXPECT_EQ(pairwise.counters, batched.counters);
        }

        std::vector<float> const queries = quorvex_test::clustered_vectors(40, c.dimensions, 5, 12);
        for (std::size_t q = 0; q != 40; ++q) {
            float const* query = queries.data() + q * c.dimensions;
            // The last k, 50, is larger than the limit of 32, so the case of asking for more than
            // the limit is covered too.
            for (std::size_t k : {1, 10, 50}) {
                // The batched metric is made here without the symmetry claim in both passes, so
                // the search counters inside the outcome must match even for a graph built with
                // it.
                EXPECT_EQ(search_outcome(pairwise.graph, query, k, 32, store_metric_t{&pairwise.store}),
                          search_outcome(batched.graph, query, k, 32,
                                         batched_store_metric_t{&batched.store, metric}));
            }
        }
    }
}

TEST(BatchedMeasuring, RelinkingGivesTheSameGraph) {
    std::size_t const dimensions = 4;
    std::vector<float> values = quorvex_test::clustered_vectors(600, dimensions, 4, 21);
    metric_punned_t const metric = l2sq_of(dimensions);
    auto pairwise = build_with(graph_config_t{6, 12}, values, dimensions, 40,
                               [](vector_store_t const& store) { return store_metric_t{&store}; });
    auto batched = build_with(graph_config_t{6, 12}, values, dimensions, 40, [&](vector_store_t const& store) {
        return batched_store_metric_t{&store, metric, nullptr, true};
    });
    // Early, middle and last slots of the 600 are moved one after another, so each relinking works
    // on the graph the previous ones left.
    for (std::uint32_t slot : {5u, 77u, 300u, 599u}) {
        // Slot 77 moves to (5, -3, 2, 2), since 77 % 9 is 5 and 77 % 5 is 2.
        float const moved[dimensions] = {float(slot % 9), -3, 2, float(slot % 5)};
        // The new keys start above 1000, clear of the 0 to 599 used while building. Each graph has
        // its own store, so the moved row must be recorded in both.
        add_result_t a = pairwise.graph.relink(slot, 1000 + slot, bytes_of(moved), store_metric_t{&pairwise.store}, 40,
                                               0, [&](std::uint32_t s) { pairwise.store.record(s, moved); });
        add_result_t b = batched.graph.relink(slot, 1000 + slot, bytes_of(moved),
                                              batched_store_metric_t{&batched.store, metric, nullptr, true}, 40, 0,
                                              [&](std::uint32_t s) { batched.store.record(s, moved); });
        ASSERT_FALSE(a.error);
        ASSERT_FALSE(b.error);
        // The number of distances is left out because this metric claims symmetry, which may
        // change how many pairs are measured but not which nodes are expanded.
        EXPECT_EQ(a.nodes_expanded, b.nodes_expanded);
    }
    EXPECT_EQ(pairwise.saved(), batched.saved());
}

TEST(BatchedMeasuring, OnlyAMetricThatSaysSoIsTakenAsSymmetric) {
    vector_store_t store(2, 2);
    metric_punned_t const l2sq = l2sq_of(2);
    metric_punned_t const divergence =
        metric_punned_t::builtin(2, metric_kind_t::divergence_k, scalar_kind_t::f32_k);
    store_metric_t silent{&store};
    // Both make the same claim and differ only in the wrapped metric, so the divergence alone
    // turns the answer to false.
    batched_store_metric_t claiming{&store, l2sq, nullptr, true}, asymmetric{&store, divergence, nullptr, true};
    EXPECT_FALSE(measures_symmetrically(silent));
    EXPECT_TRUE(measures_symmetrically(claiming));
    EXPECT_FALSE(measures_symmetrically(asymmetric));
}

TEST(BatchedMeasuring, MetricWithoutBatchIsCalledOncePerSlot) {
    vector_store_t store(1, 4);
    // With one dimension a row is a single float, so points + slot is the whole row of that slot.
    float const points[4] = {0, 1, 3, 7};
    for (std::uint32_t slot = 0; slot != 4; ++slot)
        store.record(slot, points + slot);
    std::size_t calls = 0;
    store_metric_t const metric{&store, &calls};
    std::uint32_t const slots[3] = {3, 1, 2};
    float distances[3] = {};
    // The query is 1 and slots 3, 1 and 2 hold 7, 1 and 3, giving 36, 0 and 4 in the order the
    // slots were listed.
    measure_slots(metric, bytes_of(points + 1), slots, 3, distances);
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(std::vector<float>(distances, distances + 3), (std::vector<float>{36, 0, 4}));
    // The cast makes the first operand a slot. Slot 0 holds 0, so the distances are 49, 1 and 9.
    measure_slots(metric, std::uint32_t(0), slots, 3, distances);
    EXPECT_EQ(std::vector<float>(distances, distances + 3), (std::vector<float>{49, 1, 9}));
    // An empty list makes no call: the count stays at the 3 + 3 of the two measurements before.
    measure_slots(metric, std::uint32_t(0), slots, 0, distances);
    EXPECT_EQ(calls, 6u);
}
