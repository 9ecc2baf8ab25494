/*
 * Checks a hash set of slots through its capacity, its population and the answer of insert, which
 * is true when the slot was already present and false when it has just been added. Room is made by
 * reserve, which can fail, and the tests call it before they insert. They cover sizing, colliding
 * slots, growth, clearing and a refused allocation.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/containers/growing_hash_set.hpp"
#include "engine/memory/refusing_allocator.hpp"

using namespace ostra::quorvex;

namespace {

using set_t = growing_hash_set_gt<std::uint32_t>;

} // namespace

TEST(GrowingHashSet, ReserveGivesSmallestPowerOfTwoForFiveThirds) {
    struct case_t {
        std::size_t request;
        std::size_t capacity;
    };
    // The cells are five thirds of the request, rounded down, then raised to a power of two.
    // Requests 38 and 39 stand on either side of a step: 63 fits in 64 cells, 65 needs 128.
    std::vector<case_t> const cases{
        {0, 0},     // nothing needed: still no cells
        {1, 1},     // floor(5 / 3) = 1
        {3, 8},     // 5
        {33, 64},   // 55
        {38, 64},   // 63
        {39, 128},  // 65
        {100, 256}, // 166
    };
    for (case_t const& c : cases) {
        set_t set;
        ASSERT_TRUE(set.reserve(c.request));
        EXPECT_EQ(set.capacity(), c.capacity) << "request " << c.request;
    }
}

TEST(GrowingHashSet, ReserveWithinCapacityChangesNothing) {
    set_t set;
    ASSERT_TRUE(set.reserve(33));
    ASSERT_FALSE(set.insert(5));
    // A request of 20 needs 33 cells, which the 64 already held cover, so the member inserted
    // before must survive.
    ASSERT_TRUE(set.reserve(20));
    EXPECT_EQ(set.capacity(), 64u);
    EXPECT_EQ(set.size(), 1u);
}

TEST(GrowingHashSet, SecondInsertReportsPresentAndKeepsPopulation) {
    set_t set;
    ASSERT_TRUE(set.reserve(3));
    EXPECT_FALSE(set.insert(42));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.insert(42));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(set.insert(0)); // slot 0 is an ordinary member
    EXPECT_TRUE(set.insert(0));
    EXPECT_EQ(set.size(), 2u);
}

TEST(GrowingHashSet, CollidingSlotsProbeToDistinctCells) {
    set_t set;
    // Four members need floor(20 / 3) = 6 cells, hence 8, which is enough for all four inserts
    // below without another reserve.
    ASSERT_TRUE(set.reserve(4));
    ASSERT_EQ(set.capacity(), 8u);
    // All hash to cell 7, the last: the probe wraps around to the start.
    for (std::uint32_t slot : {7u, 15u, 23u})
        EXPECT_FALSE(set.insert(slot)) << slot;
    for (std::uint32_t slot : {7u, 15u, 23u})
        EXPECT_TRUE(set.insert(slot)) << slot;
    EXPECT_FALSE(set.insert(0)); // cell 0 was taken by 15 on the wrap; 0 is still absent
    EXPECT_EQ(set.size(), 4u);
}

TEST(GrowingHashSet, GrowthKeepsEveryMember) {
    set_t set;
    std::vector<std::uint32_t> members;
    for (std::uint32_t i = 0; i != 1000; ++i) {
        std::uint32_t const slot = i * 37 + (i % 3) * 1024; // spread, with collisions
        // The result of insert tells only whether the slot was present, so a failure to grow has
        // to be caught here, before each insert.
        ASSERT_TRUE(set.reserve(set.size() + 1));
        if (!set.insert(slot))
            members.push_back(slot);
        ASSERT_GE(set.capacity(), set.size() * 5 / 3) << "the load stays below 3/5";
    }
    EXPECT_EQ(set.size(), members.size());
    // Inserting again doubles as a lookup: a member lost while moving to a larger array would be
    // reported as new and would also raise the size checked below.
    for (std::uint32_t slot : members)
        EXPECT_TRUE(set.insert(slot)) << slot;
    EXPECT_EQ(set.size(), members.size());
}

TEST(GrowingHashSet, ClearEmptiesEveryCellAndKeepsThem) {
    set_t set;
    ASSERT_TRUE(set.reserve(10));
    std::size_t const capacity = set.capacity();
    for (std::uint32_t slot : {1u, 2u, 17u, 33u})
        ASSERT_FALSE(set.insert(slot));
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.capacity(), capacity);
    // Each slot must be new again; a cell left filled by clear would answer true here even though
    // the size reads 0.
    for (std::uint32_t slot : {1u, 2u, 17u, 33u})
        EXPECT_FALSE(set.insert(slot)) << slot;
}

TEST(GrowingHashSet, ClearOnSetWithoutCellsDoesNothing) {
    set_t set;
    set.clear();
    EXPECT_EQ(set.capacity(), 0u);
    EXPECT_EQ(set.size(), 0u);
}

TEST(GrowingHashSet, FailedReserveLeavesSetUnchanged) {
    growing_hash_set_gt<std::uint32_t, hash_gt<std::uint32_t>, quorvex_test::refusing_allocator_gt<std::uint32_t>> set;
    ASSERT_TRUE(set.reserve(3));
    ASSERT_FALSE(set.insert(6));

    // From here on no allocation is granted. The request for 100 needs 256 cells against the 8
    // held, so it has to allocate and fails.
    quorvex_test::allocation_budget_t const none(0);
    EXPECT_FALSE(set.reserve(100));
    EXPECT_EQ(set.capacity(), 8u);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.insert(6));
}
