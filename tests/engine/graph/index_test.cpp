/*
 * Checks how an index manages its capacity, per-thread contexts, node locks and entry point, apart
 * from searching and linking by distance. Nodes are appended through the internals without being
 * linked or published as the entry point, so tests that need links or an entry point set them by
 * hand. Snapshots taken around a reservation compare addresses as well as counts, which tells an
 * untouched graph from one rebuilt with equal sizes. The last test runs one writer against several
 * readers of the entry point.
 */
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/graph.hpp"
#include "engine/graph/index_testing.hpp"
#include "engine/memory/refusing_allocator.hpp"

using namespace ostra::quorvex;

namespace {

using index_t = index_gt<>;
using internals_t = detail::index_internals_gt<index_t>;

/// Makes a node of `level` for `key` and stores it in the next slot, as an
/// insertion does before linking.
template <typename index_at> std::uint32_t append(index_at& index, std::uint64_t key, level_t level) {
    using internals_at = detail::index_internals_gt<index_at>;
    // The index must already have room reserved, as appending fails once the size reaches the
    // capacity.
    node_t const node = internals_at::node_make(index, key, level);
    EXPECT_TRUE(node);
    std::uint32_t slot = 0;
    EXPECT_TRUE(internals_at::append_node(index, node, slot));
    return slot;
}

/// Everything a reservation may change, to compare before and after.
struct snapshot_t {
    std::size_t capacity;
    std::size_t size;
    index_limits_t limits;
    std::size_t contexts;
    context_t const* first_context;
    std::vector<std::byte*> nodes;

    // Records where the first context and the nodes live, not their contents. An index without
    // contexts gives a null address, because there is no context 0 to refer to.
    template <typename index_at> explicit snapshot_t(index_at const& index)
        : capacity(index.capacity()), size(index.size()), limits(index.limits()), contexts(index.contexts_count()),
          first_context(index.contexts_count() ? &index.context(0) : nullptr) {
        for (std::size_t slot = 0; slot != index.size(); ++slot)
            nodes.push_back(index.node_at(slot).data());
    }

    void expect_equal(snapshot_t const& other) const {
        EXPECT_EQ(capacity, other.capacity);
        EXPECT_EQ(size, other.size);
        EXPECT_EQ(limits.capacity, other.limits.capacity);
        EXPECT_EQ(limits.threads_add, other.limits.threads_add);
        EXPECT_EQ(limits.threads_search, other.limits.threads_search);
        EXPECT_EQ(contexts, other.contexts);
        EXPECT_EQ(first_context, other.first_context);
        EXPECT_EQ(nodes, other.nodes);
    }
};

} // namespace

TEST(Index, NewGraphIsEmptyWithoutCapacityOrContexts) {
    index_t const index;
    EXPECT_EQ(index.config().connectivity, 16u);
    EXPECT_EQ(index.config().base_connectivity, 32u);
    // This is 1 / ln 16, from the default connectivity of 16.
    EXPECT_EQ(index.level_multiplier(), 0.36067376022224085);
    EXPECT_EQ(index.capacity(), 0u);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.contexts_count(), 0u);
    EXPECT_EQ(index.limits().capacity, 0u);
    EXPECT_EQ(index.limits().threads(), 0u);
    EXPECT_EQ(index.top_level(), -1);
    EXPECT_EQ(index.entry_slot(), 0u);
    EXPECT_FALSE(index.is_immutable());
    // No arena page exists until a node needs one, so an unused index holds no node memory.
    EXPECT_EQ(index.node_arena().newest_page(), nullptr);
    EXPECT_EQ(internals_t::lock_words(index), 0u);
}

TEST(Index, LevelMultiplierAndListBytesFollowTheShape) {
    index_t const index({2, 3});
    EXPECT_DOUBLE_EQ(index.level_multiplier(), 1.4426950408889634); // 1 / ln 2
    // A list is a 4-byte count followed by 4-byte slots: 4 + 2 * 4 = 12 here, and 4 + 3 * 4 = 16
    // for the base list.
    EXPECT_EQ(index.list_bytes(), 12u);
    EXPECT_EQ(index.base_list_bytes(), 16u);
}

TEST(Index, CapacityZeroOnEmptyGraphOnlyRecordsLimits) {
    index_t index;
    // The thread limits are remembered, but with no capacity requested there is nothing to lock or
    // search, so no tables or contexts are built.
    ASSERT_TRUE(index.try_reserve({0, 4, 6}));
    EXPECT_EQ(index.limits().threads_add, 4u);
    EXPECT_EQ(index.limits().threads_search, 6u);
    EXPECT_EQ(index.contexts_count(), 0u);
    EXPECT_EQ(index.capacity(), 0u);
    EXPECT_EQ(internals_t::lock_words(index), 0u);
}

TEST(Index, ReservationBuildsTablesLocksAndContexts) {
    index_t index;
    ASSERT_TRUE(index.try_reserve({33, 2, 5}));
    EXPECT_EQ(index.capacity(), 33u);
    EXPECT_EQ(index.limits().capacity, 33u);
    EXPECT_EQ(internals_t::lock_words(index), 2u);
    // Adding and searching threads share contexts, so the larger limit decides: max(2, 5) = 5, not
    // 7.
    ASSERT_EQ(index.contexts_count(), 5u);
    for (std::size_t thread = 0; thread != 5; ++thread) {
        context_t const& context = index.context(thread);
        // A full base list plus the new node fits without growing.
        EXPECT_GT(context.refine_pool.capacity(), 33u);
        // Unlike the refine pool, this buffer starts without storage.
        EXPECT_EQ(context.best.capacity(), 0u);
        EXPECT_EQ(context.level_state, 1u);
    }
}

TEST(Index, ReserveNoLargerThanGrantedChangesNothing) {
    index_t index;
    ASSERT_TRUE(index.try_reserve({100, 3, 4}));
    append(index, 1, 0);
    // No field of these requests exceeds its granted counterpart, including the all-zero one. The
    // limits are kept as they were, not lowered to the request.
    for (index_limits_t request : {index_limits_t{100, 3, 4}, index_limits_t{0, 0, 0}, index_limits_t{50, 3, 1},
                                   index_limits_t{1, 1, 4}}) {
        snapshot_t const before(index);
        ASSERT_TRUE(index.try_reserve(request));
        snapshot_t(index).expect_equal(before);
    }
}

TEST(Index, ReallocationKeepsNodesAndLinksClearsLocksRestartsContexts) {
    index_t index;
    ASSERT_TRUE(index.try_reserve({4, 2, 2}));
    std::uint32_t const a = append(index, 10, 0);
    std::uint32_t const b = append(index, 11, 1);
    std::uint32_t const c = append(index, 12, 0);
    // The links are slot numbers, so they stay valid after the node table is replaced, as long as
    // slots keep their order.
    index.neighbours(index.node_at(a), 0).push_back(b);
    index.neighbours(index.node_at(a), 0).push_back(c);
    index.neighbours(index.node_at(b), 1).push_back(a);
    // The held lock and the altered context fields make the later checks meaningful: without them,
    // a reservation that carried old state over would look the same as one that started afresh.
    internals_t::lock_node(index, b);
    index.context(1).level_state = 77;
    index.context(1).distances_computed = 9;
    snapshot_t const before(index);

    ASSERT_TRUE(index.try_reserve({100, 2, 3}));

    EXPECT_EQ(index.capacity(), 100u);
    ASSERT_EQ(index.size(), 3u);
    // The table of nodes grows, but the nodes themselves stay at their addresses, so node handles
    // taken earlier still point to the same bytes.
    EXPECT_EQ(snapshot_t(index).nodes, before.nodes);
    EXPECT_EQ(index.node_at(b).key(), 11u);
    EXPECT_EQ(index.node_at(b).level(), 1);
    neighbours_ref_t const base = index.neighbours(index.node_at(a), 0);
    ASSERT_EQ(base.size(), 2u);
    EXPECT_EQ(base[0], b);
    EXPECT_EQ(base[1], c);
    EXPECT_EQ(index.neighbours(index.node_at(b), 1)[0], a);
    // Covers slot b, locked before the call, and the slots added by it. A lock does not survive a
    // reallocation, so reserving must not overlap work that relies on one.
    for (std::size_t slot = 0; slot != 100; ++slot)
        ASSERT_FALSE(internals_t::is_node_locked(index, slot)) << slot;
    ASSERT_EQ(index.contexts_count(), 3u);
    EXPECT_EQ(index.context(1).level_state, 1u);
    EXPECT_EQ(index.context(1).distances_computed, 0u);
}

TEST(Index, CapacityBelowNodeCountIsRaisedToIt) {
    index_t index;
    ASSERT_TRUE(index.try_reserve({8, 1, 1}));
    for (std::uint64_t key = 0; key != 3; ++key)
        append(index, key, 0);
    snapshot_t const before(index);

    // A capacity of 1 would leave two of the three nodes without a slot, so the node count is used
    // instead.
    ASSERT_TRUE(index.try_reserve({1, 4, 4})); // more threads force a reallocation

    EXPECT_EQ(index.capacity(), 3u);
    EXPECT_EQ(index.limits().capacity, 3u);
    EXPECT_EQ(index.limits().threads_add, 4u);
    EXPECT_EQ(index.contexts_count(), 4u);
    EXPECT_EQ(snapshot_t(index).nodes, before.nodes);
    for (std::size_t slot = 0; slot != 3; ++slot)
        EXPECT_EQ(index.node_at(slot).key(), slot);
    std::uint32_t slot = 0;
    // The raised capacity is exactly 3, so a fourth node is refused and the size stays as it was.
    EXPECT_FALSE(internals_t::append_node(index, internals_t::node_make(index, 3, 0), slot));
    EXPECT_EQ(index.size(), 3u);
}

TEST(Index, FailedReservationLeavesGraphUnchanged) {
    using refusing_index_t = index_gt<quorvex_test::refusing_allocator_gt<char>>;
    // The lock words, the node table and the context array are allocated in
    // turn; each one failing must undo the ones before it.
    for (std::size_t granted : {0u, 1u, 2u}) {
        refusing_index_t index;
        ASSERT_TRUE(index.try_reserve({4, 2, 2}));
        append(index, 7, 0);
        append(index, 8, 1);
        snapshot_t const before(index);
        {
            // The budget is confined to this block, after the setup, so it limits the one
            // reservation under test. Asking for more slots and more threads than granted forces
            // that reservation to allocate.
            quorvex_test::allocation_budget_t const budget(granted);
            EXPECT_FALSE(index.try_reserve({64, 3, 3})) << granted << " allocations granted";
        }
        snapshot_t(index).expect_equal(before);
        EXPECT_EQ(index.node_at(1).key(), 8u);
    }
}

// The base list holds 2^61 slots, so even at 8 bytes an entry the pool would need more than 2^64
// bytes. The failure must leave the capacity, contexts and limits at zero.
TEST(Index, UnreservableRefinePoolFailsTheReservation) {
    // Lists this wide make the refine pool's byte size overflow.
    std::size_t const connectivity = std::size_t(1) << 60;
    index_t index({connectivity, 2 * connectivity});
    EXPECT_FALSE(index.try_reserve({4, 1, 1}));
    EXPECT_EQ(index.capacity(), 0u);
    EXPECT_EQ(index.contexts_count(), 0u);
    EXPECT_EQ(index.limits().capacity, 0u);
}

TEST(Index, ClearDropsNodesAndKeepsCapacityAndContexts) {
    index_t index;
    ASSERT_TRUE(index.try_reserve({10, 2, 2}));
    append(index, 1, 0);
    append(index, 2, 3);
    // Appending does not touch the entry point, so it is published here; otherwise the checks for
    // an empty one after clearing would pass regardless.
    internals_t::publish_entry_point(index, 3, 1);
    context_t const* context = &index.context(0);

    index.clear();

    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.top_level(), -1);
    EXPECT_EQ(index.entry_slot(), 0u);
    EXPECT_EQ(index.capacity(), 10u);
    EXPECT_EQ(index.limits().capacity, 10u);
    EXPECT_EQ(index.contexts_count(), 2u);
    // The same address shows that the contexts were kept rather than built again.
    EXPECT_EQ(&index.context(0), context);
    EXPECT_EQ(index.node_arena().newest_page(), nullptr);
    // Slots are numbered from 0 again, and the kept capacity lets a node be appended without a new
    // reservation.
    EXPECT_EQ(append(index, 5, 0), 0u);
}

TEST(Index, ResetReturnsToConstructedStateKeepingTheShape) {
    // A shape other than the default 16 and 32 shows that the reset keeps the configured values
    // rather than restoring the defaults.
    index_t index({8, 24});
    ASSERT_TRUE(index.try_reserve({10, 2, 2}));
    append(index, 1, 2);
    internals_t::publish_entry_point(index, 2, 0);

    index.reset();

    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.capacity(), 0u);
    EXPECT_EQ(index.limits().capacity, 0u);
    EXPECT_EQ(index.limits().threads(), 0u);
    EXPECT_EQ(index.contexts_count(), 0u);
    EXPECT_EQ(internals_t::lock_words(index), 0u);
    EXPECT_EQ(index.top_level(), -1);
    EXPECT_EQ(index.entry_slot(), 0u);
    EXPECT_EQ(index.node_arena().newest_page(), nullptr);
    EXPECT_EQ(index.config().connectivity, 8u);
    EXPECT_EQ(index.config().base_connectivity, 24u);

    // The reset dropped the capacity, so room must be reserved again before a node can be
    // appended.
    ASSERT_TRUE(index.try_reserve({5, 1, 1}));
    EXPECT_EQ(append(index, 9, 0), 0u);
}

TEST(Index, EntryPointIsReadAsThePairOfOneUpdate) {
    index_t index;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> mismatches{0};
    // Every published pair has slot = 1000 x level + 7, with levels that
    // differ in both halves of the word from one update to the next.
    std::thread writer([&] {
        for (int round = 0; round != 20000; ++round) {
            level_t const level = level_t(round % 300);
            // Levels run from 0 to 299, so slots run from 7 to 299007.
            internals_t::publish_entry_point(index, level, std::uint32_t(level) * 1000 + 7);
        }
        // Set after the last update, this ends the readers' loops; they would otherwise spin
        // forever.
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r != 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                entry_point_t const entry = index.entry_point();
                // A reader may start before the first update and see the empty pair, which does
                // not follow the formula and is not a mismatch.
                bool const empty = entry.top_level == -1 && entry.slot == 0;
                // Level 5 read with the slot of level 4 would give 4007 where 5007 is expected,
                // and so count as a mismatch.
                if (!empty && entry.slot != std::uint32_t(entry.top_level) * 1000 + 7)
                    ++mismatches;
            }
        });
    // The threads use the locals by reference, so they must all be joined before the test returns.
    writer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(mismatches.load(), 0u);
    // With a single writer, the last update stands: 19999 % 300 is 199.
    EXPECT_EQ(index.top_level(), 19999 % 300);
}
