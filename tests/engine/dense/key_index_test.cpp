/*
 * Checks the key index, which ties keys to slots and hands out the slots that removals free. The
 * tests drive it through callbacks: recording, removing and renaming report slots to a writer
 * given by the caller, so a test sees which node keys would change. Space for entries and for
 * linking threads is reserved before the first record. A slot freed while its addition is still
 * linking must wait for the end of that linking before it can be taken again.
 */
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/key_index.hpp"

namespace quorvex = ostra::quorvex;
using quorvex::key_index_t;
using key_t_ = key_index_t::key_t;
using slot_t_ = key_index_t::slot_t;

namespace {

/// Stands in for the graph's node keys, which the key index writes through.
struct node_keys_t {
    std::map<slot_t_, key_t_> keys;
    // Slot and refusal flag of the writer calls, in call order, so a test can compare the whole
    // sequence.
    std::vector<std::pair<slot_t_, bool>> recorded;

    // The callable keeps a pointer to this object and must not outlive it.
    auto writer() {
        return [this](slot_t_ slot, bool refused) noexcept { recorded.emplace_back(slot, refused); };
    }
};

// Uses EXPECT rather than ASSERT because the fatal macros return without a value, which a function
// returning an index cannot do.
key_index_t index_for(std::size_t entries, std::size_t threads = 1) {
    key_index_t index;
    std::size_t granted = 0;
    EXPECT_TRUE(index.reserve(entries, granted));
    EXPECT_TRUE(index.reserve_linking(threads));
    return index;
}

/// Records `key` at `slot` as an addition that is not linking.
char const* add(key_index_t& index, key_t_ key, slot_t_ slot, bool unique = true) {
    bool marked = false;
    // Null means the entry was recorded; otherwise the result is the refusal message. The callback
    // ignores its arguments, as callers of this helper look only at the index.
    return index.record(key, slot, unique, false, 0, marked, [](slot_t_, bool) noexcept {});
}

// Drains the free slots, so a second call gives only those freed since the first.
std::vector<slot_t_> free_slots(key_index_t& index) {
    std::vector<slot_t_> slots;
    slot_t_ slot = 0;
    while (index.take_free(slot))
        slots.push_back(slot);
    return slots;
}

} // namespace

TEST(KeyIndex, SizingRuleGrantsTheSameCapacityForTheEntriesItHolds) {
    for (std::size_t capacity : {std::size_t(64), std::size_t(128), std::size_t(1024), std::size_t(1) << 16}) {
        // The two bounds pin the result to the floor of two thirds: for 64 positions it is 42,
        // since 3 * 42 = 126 fits in 128 and 3 * 43 = 129 does not.
        std::size_t const held = key_index_t::entries_for(capacity);
        EXPECT_LE(3 * held, 2 * capacity) << capacity << ": a third of the positions stays free";
        EXPECT_GT(3 * (held + 1), 2 * capacity) << capacity << ": and no more than that";
        key_index_t index;
        std::size_t granted = 0;
        ASSERT_TRUE(index.reserve(held, granted));
        EXPECT_EQ(granted, capacity);
        // Filling what was reserved never grows the table.
        for (std::size_t key = 0; key != held; ++key)
            ASSERT_EQ(add(index, key, static_cast<slot_t_>(key)), nullptr);
        ASSERT_TRUE(index.reserve(held, granted));
        EXPECT_EQ(granted, capacity) << capacity;
        // Twice as many entries as positions cannot fit, so this request has to grow the table.
        ASSERT_TRUE(index.reserve(2 * capacity, granted));
        EXPECT_GT(granted, capacity);
    }
    EXPECT_EQ(key_index_t::entries_for(0), 0u);
    // Rounding is downwards for small tables too: 2 * 3 / 3 is 2 and 2 * 5 / 3 is 3.
    EXPECT_EQ(key_index_t::entries_for(3), 2u);
    EXPECT_EQ(key_index_t::entries_for(5), 3u);
}

TEST(KeyIndex, RecordRefusesASecondEntryOfAKeyOnlyWhenKeysAreUnique) {
    struct case_t {
        bool unique;
        char const* second;
    };
    for (case_t const c : {case_t{true, quorvex::detail::duplicate_key_message}, case_t{false, nullptr}}) {
        key_index_t index = index_for(8);
        node_keys_t nodes;
        // Starts as true so that the check below shows the call itself writes false when the
        // addition is not linking.
        bool marked = true;
        EXPECT_EQ(index.record(5, 0, c.unique, false, 0, marked, nodes.writer()), nullptr);
        EXPECT_FALSE(marked);
        // Compares pointers, not text: the refusal must return the shared message itself.
        EXPECT_EQ(index.record(5, 1, c.unique, false, 0, marked, nodes.writer()), c.second);
        EXPECT_EQ(nodes.recorded, (std::vector<std::pair<slot_t_, bool>>{{0, false}, {1, c.second != nullptr}}))
            << "the node key is written under the lock either way";
        EXPECT_EQ(index.count(5), c.unique ? 1u : 2u);
    }
}

TEST(KeyIndex, RemovalDuringLinkingLeavesTheSlotToTheAddition) {
    key_index_t index = index_for(8, 2);
    bool marked = false;
    // Links on thread 1, which is why the index was made for two threads; the mark says that this
    // addition now holds slot 3.
    ASSERT_EQ(index.record(1, 3, true, true, 1, marked, [](slot_t_, bool) noexcept {}), nullptr);
    ASSERT_TRUE(marked);
    // Key 2 is recorded without linking, so its slot can be freed at once, in contrast to slot 3.
    ASSERT_EQ(add(index, 2, 4), nullptr);

    std::vector<slot_t_> written;
    auto write_removed = [&](slot_t_ slot) noexcept { written.push_back(slot); };
    EXPECT_EQ(index.remove(1, write_removed).changed_count, 1u);
    EXPECT_EQ(index.remove(2, write_removed).changed_count, 1u);
    EXPECT_EQ(written, (std::vector<slot_t_>{3, 4}));
    EXPECT_FALSE(index.contains(1));
    EXPECT_EQ(free_slots(index), std::vector<slot_t_>{4}) << "slot 3 is still being linked";
    // Ending the linking of thread 1 releases slot 3. The list was drained just before, so slot 4
    // does not show up again.
    index.end_linking(1);
    EXPECT_EQ(free_slots(index), std::vector<slot_t_>{3});
    EXPECT_EQ(index.remove(1, write_removed).changed_count, 0u) << "an absent key changes nothing";
}

TEST(KeyIndex, RenameRules) {
    struct case_t {
        bool multi;
        key_t_ from, to;
        char const* message;
        std::size_t changed;
    };
    // The index holds key 1 at slots 0 and 1 and key 2 at slot 2. Renaming a key to itself counts
    // as a clash when keys are unique, but as two changes when they are not; an absent key is no
    // error and changes nothing.
    case_t const cases[] = {
        {false, 1, 9, nullptr, 2},
        {false, 1, 2, quorvex::detail::key_in_use_message, 0},
        {true, 1, 2, nullptr, 2},
        {false, 1, 1, quorvex::detail::key_in_use_message, 0},
        {true, 1, 1, nullptr, 2},
        {false, 7, 9, nullptr, 0},
    };
    for (case_t const& c : cases) {
        key_index_t index = index_for(8);
        ASSERT_EQ(add(index, 1, 0, false), nullptr);
        ASSERT_EQ(add(index, 1, 1, false), nullptr);
        ASSERT_EQ(add(index, 2, 2, false), nullptr);
        std::map<slot_t_, key_t_> written;
        quorvex::change_result_t renamed =
            index.rename(c.from, c.to, c.multi, [&](slot_t_ slot, key_t_ key) noexcept { written[slot] = key; });
        char const* message = renamed.error.release();
        if (c.message)
            EXPECT_STREQ(message, c.message) << c.from << " -> " << c.to;
        else
            EXPECT_EQ(message, nullptr) << c.from << " -> " << c.to;
        EXPECT_EQ(renamed.changed_count, c.changed) << c.from << " -> " << c.to;
        // Renaming 1 to 1 is left out, as the old key then still has its entries.
        if (c.from != c.to && !c.message && c.changed) {
            EXPECT_EQ(index.count(c.from), 0u);
            EXPECT_EQ(written, (std::map<slot_t_, key_t_>{{0, c.to}, {1, c.to}}));
        }
    }
}

TEST(KeyIndex, RebuildFindsEntriesAndFreeSlotsInTheNodeKeys) {
    key_t_ const removed = ~key_t_(0);
    // The position in the vector is the slot: key 10 sits at slots 0 and 3, and slots 1 and 4
    // carry the removed marker.
    std::vector<key_t_> const nodes{10, removed, 12, 10, removed, 15};
    // Without lookups the table stays empty of keys, yet the free slots are still collected.
    for (bool lookups : {true, false}) {
        key_index_t index = index_for(8);
        ASSERT_EQ(add(index, 99, 7), nullptr);
        std::size_t found = 0;
        EXPECT_TRUE(index.rebuild(nodes.size(), removed, lookups, found,
                                  [&](std::size_t slot) noexcept { return nodes[slot]; }));
        EXPECT_EQ(found, 2u);
        EXPECT_FALSE(index.contains(99)) << "what the table held before is gone";
        EXPECT_EQ(index.count(10), lookups ? 2u : 0u);
        EXPECT_EQ(free_slots(index), (std::vector<slot_t_>{1, 4})) << "in slot order";
    }
}

TEST(KeyIndex, ListingGivesTheDistinctKeysAscending) {
    key_index_t index = index_for(16);
    slot_t_ slot = 0;
    for (key_t_ key : {30, 10, 20, 10, 40, 30})
        ASSERT_EQ(add(index, key, slot++, false), nullptr);
    struct case_t {
        std::size_t capacity;
        std::vector<key_t_> written;
    };
    for (case_t const& c : {case_t{10, {10, 20, 30, 40}}, case_t{2, {10, 20}}, case_t{0, {}}}) {
        // One element more than the capacity, so that the pointer is not null even when there is
        // room for nothing.
        std::vector<key_t_> output(c.capacity + 1, 0);
        quorvex::key_listing_result_t listed = index.list(output.data(), c.capacity, true);
        EXPECT_FALSE(listed.error);
        // The count covers all distinct keys even when only two or none of them fit in the output.
        EXPECT_EQ(listed.distinct_count, 4u);
        output.resize(c.written.size());
        EXPECT_EQ(output, c.written) << "room for " << c.capacity;
    }
    // A unique index's count needs no sorting: it is the number of entries.
    EXPECT_EQ(index.list(nullptr, 0, false).distinct_count, 6u);
}
