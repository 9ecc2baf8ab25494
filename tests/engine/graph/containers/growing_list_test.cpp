/*
 * Checks a growing array of candidates: appending across many growths, clearing, moving and a
 * growth that is refused. An append returns whether it succeeded, and a failed one must leave the
 * earlier elements readable and the list usable once memory is available again.
 */
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/candidate.hpp"
#include "engine/graph/containers/growing_list.hpp"
#include "engine/memory/refusing_allocator.hpp"

using namespace ostra::quorvex;

namespace {

// Keeps only the slots, in list order, so a whole list can be compared with one expected vector.
std::vector<std::uint32_t> slots_of(growing_list_gt<candidate_t> const& list) {
    std::vector<std::uint32_t> slots;
    for (candidate_t const& candidate : list)
        slots.push_back(candidate.slot);
    return slots;
}

TEST(GrowingList, AppendsKeepTheirOrderAcrossEveryGrowth) {
    growing_list_gt<candidate_t> list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    std::vector<std::uint32_t> expected;
    for (std::uint32_t slot = 0; slot != 1000; ++slot) {
        // Distances fall as slots rise, from 1000 down to 1 at slot 999, so an element whose two
        // fields were mixed up in a growth would show.
        ASSERT_TRUE(list.append({static_cast<float>(1000 - slot), slot}));
        expected.push_back(slot);
    }
    EXPECT_EQ(list.size(), 1000u);
    EXPECT_EQ(slots_of(list), expected);
    EXPECT_EQ(list[999].distance, 1.0f);

    list.clear();
    EXPECT_TRUE(list.empty());
    ASSERT_TRUE(list.append({0.5f, 7}));
    EXPECT_EQ(slots_of(list), std::vector<std::uint32_t>{7});
}

TEST(GrowingList, MovesTakeTheElements) {
    growing_list_gt<candidate_t> list;
    for (std::uint32_t slot = 0; slot != 40; ++slot)
        ASSERT_TRUE(list.append({0, slot}));
    growing_list_gt<candidate_t> moved(std::move(list));
    EXPECT_EQ(moved.size(), 40u);
    // The source of the move must read as empty, not merely as unspecified.
    EXPECT_TRUE(list.empty());
    growing_list_gt<candidate_t> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 40u);
    EXPECT_EQ(assigned[39].slot, 39u);
}

TEST(GrowingList, AnAppendThatCannotGrowLeavesTheListAsItWas) {
    growing_list_gt<candidate_t, quorvex_test::refusing_allocator_gt<candidate_t>> list;
    std::size_t filled = 0;
    {
        // One allocation is granted within this block, so the loop appends until the first array
        // is full and ends when the second is refused.
        quorvex_test::allocation_budget_t const one(1);
        while (list.append({0, static_cast<std::uint32_t>(filled)}))
            ++filled;
    }
    ASSERT_GT(filled, 0u);
    EXPECT_EQ(list.size(), filled);
    for (std::size_t i = 0; i != filled; ++i)
        EXPECT_EQ(list[i].slot, i);
    // The budget has ended with its block, so the append refused before now succeeds and lands
    // right behind the untouched elements.
    EXPECT_TRUE(list.append({0, 99}));
    EXPECT_EQ(list[filled].slot, 99u);
}

} // namespace
