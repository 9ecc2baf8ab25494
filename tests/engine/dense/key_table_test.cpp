/*
 * Checks an open-addressing hash table that keeps several entries per key and resolves collisions
 * by stepping to the next position. Most tests use a hash that returns the key itself, so entries
 * land at positions worked out by hand, and read position states through the internals helper.
 * They follow entries through insertion, erasure into tombstones, reuse, growth, clearing and
 * moving. Random operations are then compared with a standard multimap, for both the plain hash
 * and the real key table. The last test measures how well the real table spreads regular key
 * patterns.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/key_table.hpp"
#include "engine/dense/key_table_testing.hpp"

using namespace ostra::quorvex;
using detail::position_state_t;

namespace {

/// Hashes a key to itself, so that the tests of the probing rules can place
/// entries at positions they choose.
struct identity_hash_t {
    // With 64 positions the home is the key modulo 64, so keys 5, 69 and 133 share home 5 and
    // compete for the positions after it.
    std::uint64_t operator()(key_and_slot_t const& entry) const noexcept { return entry.key; }
};

/// The key table's container with keys as their own hashes.
using layout_table_t = flat_hash_multi_set_gt<key_and_slot_t, identity_hash_t, lookup_key_same_t>;

using internals_t = detail::flat_hash_multi_set_internals_gt<layout_table_t>;

// The slot is a filler: find, count, equal_range and erase match on the key alone. Only erase_one
// needs the real slot.
key_and_slot_t query(std::uint64_t key) { return {key, 0}; }

template <typename internals_at, typename table_at>
std::size_t positions_in_state_of(table_at const& table, position_state_t state) {
    // Scans the whole table instead of trusting its counters, so tests can hold the two against
    // one another. A table without storage has capacity 0 and gives 0.
    std::size_t found = 0;
    for (std::size_t p = 0; p != table.capacity(); ++p)
        found += internals_at::state(table, p) == state;
    return found;
}

template <typename table_at> std::vector<std::uint32_t> slots_in_probe_order_of(table_at const& table, std::uint64_t key) {
    std::vector<std::uint32_t> slots;
    // The range steps over entries of other keys lying between those of this key, so the slots
    // come out in probe order even when the chain is mixed.
    auto const range = table.equal_range(key_and_slot_t{key, 0});
    for (auto it = range.first; it != range.second; ++it) {
        EXPECT_EQ(it->key, key);
        slots.push_back(it->slot);
    }
    return slots;
}

std::size_t positions_in_state(layout_table_t const& table, position_state_t state) {
    return positions_in_state_of<internals_t>(table, state);
}

std::vector<std::uint32_t> slots_in_probe_order(layout_table_t const& table, std::uint64_t key) {
    return slots_in_probe_order_of(table, key);
}

// The fatal check leaves this helper before the entry of a position that is not live is read, but
// the calling test goes on.
void expect_live_at(layout_table_t const& table, std::size_t position, key_and_slot_t entry) {
    ASSERT_EQ(internals_t::state(table, position), position_state_t::live_k) << "position " << position;
    EXPECT_EQ(internals_t::entry(table, position), entry) << "position " << position;
}

/// A table of 64 positions holding the given entries, inserted in order.
layout_table_t table_of_64(std::vector<key_and_slot_t> const& entries) {
    // Reserving for one entry gives the smallest table, 64 positions. Insertion order decides who
    // gets a contested position, and the list must stay at 43 entries or fewer, since the 44th
    // would grow the table.
    layout_table_t table;
    EXPECT_TRUE(table.reserve(1));
    for (key_and_slot_t const& entry : entries)
        EXPECT_TRUE(table.insert(entry));
    EXPECT_EQ(table.capacity(), 64u);
    return table;
}

} // namespace

TEST(KeyTable, TombstoneKeepsProbeChainIntact) {
    // Both keys have home 5, so the second is pushed on to position 6.
    layout_table_t table = table_of_64({{5, 50}, {69, 690}});
    expect_live_at(table, 5, {5, 50});
    expect_live_at(table, 6, {69, 690});

    // The position becomes a tombstone rather than empty: a search for 69 starts at 5 and would
    // stop there if it were empty, losing the entry at 6.
    EXPECT_EQ(table.erase(query(5)), 1u);
    EXPECT_EQ(internals_t::state(table, 5), position_state_t::tombstone_k);
    EXPECT_EQ(table.find(query(5)), nullptr);
    key_and_slot_t const* found = table.find(query(69));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, (key_and_slot_t{69, 690}));
    EXPECT_EQ(table.count(query(69)), 1u);

    // 133 is 2 * 64 + 5, so its home is 5 as well, and the insertion takes over the tombstone
    // instead of going on to position 7.
    ASSERT_TRUE(table.insert({133, 1330}));
    expect_live_at(table, 5, {133, 1330});
    expect_live_at(table, 6, {69, 690});
    EXPECT_EQ(positions_in_state(table, position_state_t::tombstone_k), 0u);
    EXPECT_EQ(table.size(), 2u);
}

TEST(KeyTable, ReserveOnEmptyTableGivesPowerOfTwoPositions) {
    struct case_t {
        std::size_t requested;
        std::size_t positions;
    };
    // floor(3n/2) rounded up to a power of two, never below 64; 0 allocates nothing.
    case_t const cases[] = {{0, 0},    {1, 64},     {42, 64},    {43, 64},    {44, 128},
                            {1024, 2048}, {1365, 2048}, {1366, 4096}, {5000, 8192}};
    // The cases sit on both sides of the steps: 43 gives floor(129 / 2) = 64 and stays, 44 gives
    // 66 and doubles; 1365 gives 2047 and fits in 2048, while 1366 gives 2049 and needs 4096.
    for (case_t const& c : cases) {
        layout_table_t table;
        ASSERT_TRUE(table.reserve(c.requested)) << c.requested;
        EXPECT_EQ(table.capacity(), c.positions) << c.requested;
        // A bucket covers 64 positions, which is also why the capacity does not go below 64 once
        // anything is allocated.
        EXPECT_EQ(internals_t::bucket_count(table), c.positions / 64) << c.requested;
        EXPECT_EQ(internals_t::storage(table) == nullptr, c.positions == 0) << c.requested;
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(positions_in_state(table, position_state_t::empty_k), c.positions) << c.requested;
    }
}

TEST(KeyTable, ReserveBelowCurrentCapacityChangesNothing) {
    layout_table_t table;
    ASSERT_TRUE(table.reserve(1024));
    ASSERT_TRUE(table.insert({3, 30}));
    // An unchanged address, together with unchanged capacity, shows that no reallocation took
    // place.
    void const* const storage = internals_t::storage(table);
    // 1365 is the largest request that 2048 positions serve, so it is the tightest one that must
    // do nothing.
    for (std::size_t requested : {std::size_t(1365), std::size_t(1000), std::size_t(10), std::size_t(0)}) {
        ASSERT_TRUE(table.reserve(requested));
        EXPECT_EQ(table.capacity(), 2048u) << requested;
        EXPECT_EQ(internals_t::storage(table), storage) << requested;
        EXPECT_EQ(table.count(query(3)), 1u);
    }
}

TEST(KeyTable, InsertionGrowsWhenLiveEntriesReachTwoThirds) {
    layout_table_t table;
    // Inserting into a table without storage allocates the first 64 positions. An entry of all
    // zeros is a real entry, so emptiness has to be kept apart from the entry's value.
    ASSERT_TRUE(table.insert({0, 0}));
    EXPECT_EQ(table.capacity(), 64u);
    // 3 × 42 < 2 × 64 still admits the 43rd entry; with 43 live the next one grows.
    for (std::uint32_t key = 1; key != 43; ++key)
        ASSERT_TRUE(table.insert({key, key}));
    EXPECT_EQ(table.capacity(), 64u);
    // Now 3 * 43 = 129 is no longer below 2 * 64 = 128, so the table doubles before taking the
    // 44th entry.
    ASSERT_TRUE(table.insert({43, 43}));
    EXPECT_EQ(table.capacity(), 128u);
    EXPECT_EQ(table.size(), 44u);
    // Keys below 64 keep their home when the capacity becomes 128, so the rehash must leave them
    // at the same positions.
    for (std::uint32_t key = 0; key != 44; ++key)
        expect_live_at(table, key, {key, key});
}

TEST(KeyTable, GrowthDropsTombstonesAndKeepsProbeOrder) {
    // Keys 7, 71 and 135 all have home 7 and fill positions 7 to 11 in the order given; 20 and 21
    // sit at their own homes.
    layout_table_t table = table_of_64({{7, 1}, {71, 2}, {7, 3}, {135, 4}, {7, 5}, {20, 6}, {21, 7}});
    ASSERT_EQ(table.erase(query(71)), 1u);
    ASSERT_EQ(table.erase(query(20)), 1u);
    ASSERT_EQ(internals_t::tombstone_count(table), 2u);

    // floor(300 / 2) = 150 rounds up to 256. In the larger table 135 has its own home, and the
    // three entries of key 7 close up at positions 7, 8 and 9.
    ASSERT_TRUE(table.reserve(100));
    EXPECT_EQ(table.capacity(), 256u);
    EXPECT_EQ(table.size(), 5u);
    EXPECT_EQ(internals_t::tombstone_count(table), 0u);
    EXPECT_EQ(positions_in_state(table, position_state_t::tombstone_k), 0u);
    EXPECT_EQ(positions_in_state(table, position_state_t::live_k), 5u);
    // The rehash has to insert entries of one key in their old probe order, or find would start
    // returning another of them.
    EXPECT_EQ(slots_in_probe_order(table, 7), (std::vector<std::uint32_t>{1, 3, 5}));
    expect_live_at(table, 7, {7, 1});
    expect_live_at(table, 8, {7, 3});
    expect_live_at(table, 9, {7, 5});
    expect_live_at(table, 135, {135, 4});
    expect_live_at(table, 21, {21, 7});
    EXPECT_EQ(table.find(query(71)), nullptr);
    EXPECT_EQ(table.find(query(20)), nullptr);
}

TEST(KeyTable, DuplicateKeyGivesEveryEntryInProbeOrder) {
    struct case_t {
        char const* name;
        std::vector<key_and_slot_t> entries;
        std::vector<std::uint32_t> slots_of_7;
    };
    // Key 71 shares home 7 and lands between the two entries of key 7. The last case shows that
    // equal entries are all kept, not merged.
    case_t const cases[] = {
        {"adjacent", {{7, 10}, {7, 20}}, {10, 20}},
        {"other key between", {{7, 10}, {71, 99}, {7, 20}}, {10, 20}},
        {"same slot twice", {{7, 10}, {7, 10}, {7, 30}}, {10, 10, 30}},
    };
    for (case_t const& c : cases) {
        layout_table_t const table = table_of_64(c.entries);
        EXPECT_EQ(table.count(query(7)), c.slots_of_7.size()) << c.name;
        EXPECT_EQ(slots_in_probe_order(table, 7), c.slots_of_7) << c.name;
        // Find returns the first entry in probe order, which in these tables is the one inserted
        // first.
        key_and_slot_t const* first = table.find(query(7));
        ASSERT_NE(first, nullptr) << c.name;
        EXPECT_EQ(first->slot, c.slots_of_7.front()) << c.name;
        EXPECT_EQ(table.size(), c.entries.size()) << c.name;
    }
}

TEST(KeyTable, EqualRangeOfAbsentKeyIsEmpty) {
    // This table has no storage at all, so look-ups must give an empty result without probing.
    layout_table_t const empty_table;
    auto const none = empty_table.equal_range(query(7));
    EXPECT_TRUE(none.first == none.second);
    EXPECT_EQ(empty_table.find(query(7)), nullptr);
    EXPECT_EQ(empty_table.count(query(7)), 0u);

    layout_table_t const table = table_of_64({{7, 1}, {71, 2}});
    // 135 also starts at position 7, passes the entries of 7 and 71, and ends at the empty
    // position 9.
    auto const absent = table.equal_range(query(135));
    EXPECT_TRUE(absent.first == absent.second);
}

TEST(KeyTable, EraseTurnsEveryEntryOfKeyIntoTombstone) {
    // The entries take positions 7 to 11 in order: 8 finds its home taken by 71 and position 9 by
    // the second entry of key 7, so it settles at 10.
    layout_table_t table = table_of_64({{7, 1}, {71, 2}, {7, 3}, {8, 4}, {7, 5}});
    EXPECT_EQ(table.erase(query(7)), 3u);
    EXPECT_EQ(table.count(query(7)), 0u);
    EXPECT_EQ(table.find(query(7)), nullptr);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(internals_t::tombstone_count(table), 3u);
    EXPECT_EQ(positions_in_state(table, position_state_t::tombstone_k), 3u);
    // 71 at position 8 and key 8 at position 10 can now be reached only by probing across the
    // tombstones at 7 and 9 respectively.
    EXPECT_EQ(slots_in_probe_order(table, 71), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(slots_in_probe_order(table, 8), (std::vector<std::uint32_t>{4}));
    // Tombstones do not match their former key, so erasing again finds nothing.
    EXPECT_EQ(table.erase(query(7)), 0u);
    EXPECT_EQ(table.erase(query(1000)), 0u);
}

TEST(KeyTable, EraseOneRemovesOnlyThatEntry) {
    // Key 71 has the same slot as the entry to be erased and sits right after it, at position 9,
    // so a match on the slot alone would be noticed.
    layout_table_t table = table_of_64({{7, 1}, {7, 2}, {71, 2}, {7, 3}});
    EXPECT_TRUE(table.erase_one({7, 2}));
    EXPECT_EQ(slots_in_probe_order(table, 7), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(slots_in_probe_order(table, 71), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(internals_t::state(table, 8), position_state_t::tombstone_k);
    EXPECT_EQ(table.size(), 3u);

    struct case_t {
        key_and_slot_t entry;
        char const* why;
    };
    // Near misses, each sharing something with the contents: a tombstoned entry, a key without
    // that slot, a key whose home was in use, and a slot held by a colliding key.
    case_t const misses[] = {{{7, 2}, "already erased"}, {{7, 9}, "slot not held by the key"},
                             {{8, 1}, "absent key"}, {{135, 3}, "same home, other key"}};
    for (case_t const& miss : misses)
        EXPECT_FALSE(table.erase_one(miss.entry)) << miss.why;
    EXPECT_EQ(table.size(), 3u);
}

TEST(KeyTable, ProbesWrapAroundTheEndOfTheTable) {
    // All three keys have home 63, the last position, so the later entries continue at 0, 1 and 2.
    layout_table_t table = table_of_64({{63, 1}, {127, 2}, {191, 3}, {63, 4}});
    expect_live_at(table, 63, {63, 1});
    expect_live_at(table, 0, {127, 2});
    expect_live_at(table, 1, {191, 3});
    expect_live_at(table, 2, {63, 4});
    EXPECT_EQ(slots_in_probe_order(table, 63), (std::vector<std::uint32_t>{1, 4}));

    // Leaves a tombstone at position 0, right after the wrap; the search for 191 goes 63, 0, 1 and
    // must not end there.
    ASSERT_EQ(table.erase(query(127)), 1u);
    key_and_slot_t const* found = table.find(query(191));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->slot, 3u);
    EXPECT_EQ(slots_in_probe_order(table, 63), (std::vector<std::uint32_t>{1, 4}));

    // 255 is 3 * 64 + 63, so it probes from 63 as well and reuses the tombstone at 0.
    ASSERT_TRUE(table.insert({255, 5}));
    expect_live_at(table, 0, {255, 5});
}

TEST(KeyTable, ClearEmptiesEveryPositionAndKeepsCapacity) {
    layout_table_t table;
    ASSERT_TRUE(table.reserve(1024));
    // The keys are multiples of 3 up to 1497, below the 2048 positions, so no two of them collide.
    for (std::uint32_t i = 0; i != 500; ++i)
        ASSERT_TRUE(table.insert({std::uint64_t(i) * 3, i}));
    // Makes one tombstone, so that clearing is checked on it as well as on live entries.
    ASSERT_EQ(table.erase(query(3)), 1u);
    void const* const storage = internals_t::storage(table);

    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.capacity(), 2048u);
    EXPECT_EQ(internals_t::storage(table), storage);
    // Counting empty positions shows that clearing leaves neither live entries nor tombstones,
    // which a size of 0 alone would not.
    EXPECT_EQ(positions_in_state(table, position_state_t::empty_k), 2048u);
    for (std::uint32_t i = 0; i != 500; ++i)
        EXPECT_EQ(table.find(query(std::uint64_t(i) * 3)), nullptr);

    ASSERT_TRUE(table.insert({6, 1}));
    EXPECT_EQ(internals_t::storage(table), storage);
    expect_live_at(table, 6, {6, 1});
}

TEST(KeyTable, MoveHandsOverStorageAndEmptiesSource) {
    layout_table_t source = table_of_64({{5, 1}, {5, 2}});
    void const* const storage = internals_t::storage(source);

    // Moving takes the storage itself, so its address stays the same and no entry is rehashed.
    layout_table_t moved(std::move(source));
    EXPECT_EQ(internals_t::storage(moved), storage);
    EXPECT_EQ(slots_in_probe_order(moved, 5), (std::vector<std::uint32_t>{1, 2}));
    // The source is left as a table without storage, on which look-ups are still valid.
    EXPECT_EQ(source.capacity(), 0u);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.find(query(5)), nullptr);

    // The target already holds an entry, so the assignment has to replace its contents rather than
    // add to them.
    layout_table_t assigned = table_of_64({{9, 9}});
    assigned = std::move(moved);
    EXPECT_EQ(internals_t::storage(assigned), storage);
    EXPECT_EQ(assigned.count(query(5)), 2u);
    EXPECT_EQ(assigned.find(query(9)), nullptr);
    EXPECT_EQ(moved.capacity(), 0u);

    // A moved-from table can be used again: the insertion allocates fresh storage, as for a new
    // table.
    ASSERT_TRUE(source.insert({4, 4}));
    EXPECT_EQ(source.capacity(), 64u);
}

TEST(KeyTable, UnaffordableReservationLeavesTableUnchanged) {
    layout_table_t table = table_of_64({{5, 1}, {69, 2}, {5, 3}, {40, 4}});
    ASSERT_EQ(table.erase(query(69)), 1u);
    void const* const storage = internals_t::storage(table);
    // Records the state of all 64 positions, including the tombstone left by 69, since a failed
    // reservation must not even tidy those up.
    std::vector<position_state_t> states;
    for (std::size_t p = 0; p != 64; ++p)
        states.push_back(internals_t::state(table, p));

    std::size_t const max = std::numeric_limits<std::size_t>::max();
    // With 64-bit sizes, max / 3 is the last request whose triple fits. One more makes the triple
    // wrap to 2, which unguarded arithmetic would take for a tiny request already served. The
    // power of two, 2^62, passes the multiplication but asks for 2^63 positions, more than can be
    // allocated.
    std::size_t const huge[] = {max, max - 1, max / 2, max / 3, max / 3 + 1,
                                std::size_t(1) << (std::numeric_limits<std::size_t>::digits - 2)};
    for (std::size_t requested : huge) {
        EXPECT_FALSE(table.reserve(requested)) << requested;
        EXPECT_EQ(table.capacity(), 64u);
        EXPECT_EQ(internals_t::storage(table), storage);
        EXPECT_EQ(table.size(), 3u);
        for (std::size_t p = 0; p != 64; ++p)
            ASSERT_EQ(internals_t::state(table, p), states[p]) << "position " << p;
        EXPECT_EQ(slots_in_probe_order(table, 5), (std::vector<std::uint32_t>{1, 3}));
        EXPECT_EQ(table.count(query(40)), 1u);
    }
    // The failed requests must leave the table able to take new entries too.
    ASSERT_TRUE(table.insert({69, 5}));
    EXPECT_EQ(table.count(query(69)), 1u);
}

TEST(KeyTable, FreshKeyChurnNeverFillsEveryPosition) {
    // Live counts up to the most that 64 positions admit; every cycle adds a never-seen key
    // and erases the oldest, so without a rebuild tombstones would take every empty position.
    for (std::size_t live : {std::size_t(1), std::size_t(21), std::size_t(42)}) {
        layout_table_t table;
        std::deque<std::uint64_t> alive;
        std::uint64_t next_key = 0;
        for (std::size_t i = 0; i != live; ++i) {
            ASSERT_TRUE(table.insert({next_key, std::uint32_t(i)}));
            alive.push_back(next_key++);
        }
        ASSERT_EQ(table.capacity(), 64u);
        std::size_t most_tombstones = 0;
        for (std::size_t cycle = 0; cycle != 5000; ++cycle) {
            // Inserting before erasing raises the live count by one for a moment, which is the
            // tightest load of the cycle.
            ASSERT_TRUE(table.insert({next_key, std::uint32_t(cycle)}));
            alive.push_back(next_key++);
            ASSERT_EQ(table.erase(query(alive.front())), 1u);
            alive.pop_front();
            most_tombstones = std::max(most_tombstones, internals_t::tombstone_count(table));

            // Tombstones have to be cleared out at the same size; growing would hide the problem
            // this test is after.
            ASSERT_EQ(table.capacity(), 64u) << "live " << live << " cycle " << cycle;
            // A search for an absent key ends at an empty position, so at least one has to remain.
            ASSERT_GT(positions_in_state(table, position_state_t::empty_k), 0u) << "live " << live;
            ASSERT_EQ(table.find(query(next_key)), nullptr);
            // This key shares its home with the next fresh key and is absent too, so the search
            // runs through the same chain.
            ASSERT_EQ(table.count(query(next_key + 64)), 0u);
        }
        // Makes sure that the churn did leave tombstones, as the checks above would otherwise
        // prove little.
        EXPECT_GT(most_tombstones, 0u);
        EXPECT_EQ(table.size(), live);
        for (std::uint64_t key : alive)
            EXPECT_EQ(table.count(query(key)), 1u) << key;
    }
}

namespace {

/// Random insertions, erasures and look-ups, checked against a multimap.
template <typename table_at> void agree_with_multimap_model() {
    using table_internals_t = detail::flat_hash_multi_set_internals_gt<table_at>;
    // The fixed seed repeats the same draws, and plain remainders are used because the results of
    // the standard distributions differ between libraries.
    std::mt19937_64 generator(20240611);
    std::unordered_multimap<std::uint64_t, std::uint32_t> model;
    table_at table;
    // Lies above the largest small key, 7 * 64 + 3 = 451, so fresh keys do not coincide with
    // those.
    std::uint64_t fresh_key = 1000;
    // Increases with each insertion, so no two entries are alike and erase_one has exactly one
    // candidate.
    std::uint32_t next_slot = 0;

    // Small keys collide in their low bits, so probe chains cross and wrap.
    auto const pick_key = [&]() -> std::uint64_t {
        // Six draws in ten give one of 32 small keys whose homes are 0 to 3 in a table of 64, two
        // give a fresh key and two a key the model holds. An empty model has nothing to pick, so
        // it falls back to a fresh key.
        std::uint64_t const roll = generator() % 10;
        if (roll < 6)
            return (generator() % 8) * 64 + generator() % 4;
        if (roll < 8 || model.empty())
            return fresh_key++;
        auto it = model.begin();
        std::advance(it, std::ptrdiff_t(generator() % model.size()));
        return it->first;
    };

    auto const check_everything = [&](std::size_t step) {
        ASSERT_EQ(table.size(), model.size()) << step;
        ASSERT_EQ(positions_in_state_of<table_internals_t>(table, position_state_t::live_k), model.size()) << step;
        // Before the first insertion there are no positions, so none can be empty.
        if (table.capacity() != 0) {
            ASSERT_GT(positions_in_state_of<table_internals_t>(table, position_state_t::empty_k), 0u) << step;
        }
        for (auto it = model.begin(); it != model.end();) {
            auto const range = model.equal_range(it->first);
            std::vector<std::uint32_t> expected;
            for (auto m = range.first; m != range.second; ++m)
                expected.push_back(m->second);
            std::vector<std::uint32_t> actual = slots_in_probe_order_of(table, it->first);
            // The model does not promise the order of the table's probe chain, so both sides are
            // sorted and compared as collections.
            std::sort(expected.begin(), expected.end());
            std::sort(actual.begin(), actual.end());
            ASSERT_EQ(actual, expected) << "key " << it->first << " step " << step;
            // Skips to the end of this key's group, so a key with several entries is checked once.
            it = range.second;
        }
    };

    for (std::size_t step = 0; step != 20000; ++step) {
        std::uint64_t const key = pick_key();
        // Half of the steps insert, 20 in 100 erase a whole key, 15 erase one entry and 15 look
        // up, so the table tends to fill while still being thinned out.
        std::uint64_t const operation = generator() % 100;
        if (operation < 50) {
            std::uint32_t const slot = next_slot++;
            ASSERT_TRUE(table.insert({key, slot}));
            model.emplace(key, slot);
        } else if (operation < 70) {
            ASSERT_EQ(table.erase(query(key)), model.count(key)) << step;
            model.erase(key);
        } else if (operation < 85) {
            auto const range = model.equal_range(key);
            bool const present = range.first != range.second;
            // For an absent key the next unused slot serves, and erase_one must then report false.
            std::uint32_t const slot = present ? range.first->second : next_slot;
            ASSERT_EQ(table.erase_one({key, slot}), present) << step;
            if (present)
                model.erase(range.first);
        } else {
            ASSERT_EQ(table.count(query(key)), model.count(key)) << step;
            key_and_slot_t const* found = table.find(query(key));
            ASSERT_EQ(found != nullptr, model.count(key) != 0) << step;
            if (found) {
                auto const range = model.equal_range(key);
                // The model may list another entry of the key first, so it is enough that the slot
                // found belongs to one of them.
                EXPECT_TRUE(std::any_of(range.first, range.second, [&](auto const& m) { return m.second == found->slot; }));
            }
        }
        ASSERT_EQ(table.size(), model.size()) << step;
        // The full comparison walks the whole table and model, so it runs only now and then,
        // beginning with step 0.
        if (step % 499 == 0)
            check_everything(step);
        // Clears both sides midway, so the remaining steps run on a table that keeps its storage
        // from before.
        if (step == 12000) {
            table.clear();
            model.clear();
        }
    }
    check_everything(20000);
}

} // namespace

TEST(KeyTable, RandomOperationsAgreeWithMultimapModel) {
    // Keys as their own hashes make small keys collide in their low bits,
    // so that probe chains cross and wrap; the key table mixes them.
    agree_with_multimap_model<layout_table_t>();
    agree_with_multimap_model<key_table_t>();
}

TEST(KeyTable, KeysOnAStrideProbeShortChains) {
    // Ids of one shard, ids times a power of two and ids in the high bits
    // share their low bits, which pick the position; mixed keys still spread.
    using key_internals_t = detail::flat_hash_multi_set_internals_gt<key_table_t>;
    struct case_t {
        char const* name;
        std::uint64_t first, stride;
    };
    // At 131072 positions, unmixed keys on a stride of 65536 would share just two homes, 7 and
    // 65543, and those in the high bits a single one, position 0.
    case_t const cases[] = {
        {"consecutive", 0, 1},
        {"one shard of 16", 5, 16},
        {"stride 32768", 0, 32768},
        {"stride 65536", 7, 65536},
        {"high bits only", 0, std::uint64_t(1) << 40},
    };
    std::size_t const count = 50000;
    for (case_t const& c : cases) {
        key_table_t table;
        // floor(150000 / 2) = 75000 rounds up to 131072 positions, so the insertions below do not
        // grow the table and all cases are measured at the same load.
        ASSERT_TRUE(table.reserve(count));
        for (std::size_t i = 0; i != count; ++i)
            ASSERT_TRUE(table.insert({c.first + i * c.stride, std::uint32_t(i)}));
        std::size_t total = 0, longest = 0;
        for (std::size_t i = 0; i != count; ++i) {
            // Counts the steps past the home position to the entry, 0 meaning that it sits at
            // home; a result equal to the capacity stands for a key not found.
            std::size_t const steps = key_internals_t::probe_steps(table, query(c.first + i * c.stride));
            ASSERT_LT(steps, table.capacity()) << c.name << " key " << i << " is found";
            total += steps;
            longest = std::max(longest, steps);
        }
        // Linear probing at this load (50000 of 131072 positions) averages
        // about a third of a step past home for random homes.
        EXPECT_LT(double(total) / count, 2.0) << c.name;
        EXPECT_LT(longest, 64u) << c.name;
        // The key that would come next in the series was not inserted, so the probe has to report
        // the capacity.
        std::size_t const absent_steps = key_internals_t::probe_steps(table, query(c.first + count * c.stride));
        EXPECT_EQ(absent_steps, table.capacity()) << c.name << " absent key";
    }
}
