/*
 * Tests a fixed-capacity queue stored in a circular array: reading order, capacities, and what
 * survives growth, refusal and reset. Most tests start from `wrapped_ring`, which shifts the
 * reading position before filling so that elements can straddle the end of the array, and finish
 * with `drain`, which empties the ring and returns what came out. Room is always reserved before a
 * push, so no test relies on a push growing the array.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/refusing_allocator.hpp"
#include "engine/graph/containers/ring.hpp"

using namespace ostra::quorvex;

namespace {

using ring_t = ring_gt<std::uint64_t>;

// Consumes the ring: the loop ends at the first refused pop, so anything about size or fullness
// has to be checked before this call.
std::vector<std::uint64_t> drain(ring_t& ring) {
    std::vector<std::uint64_t> popped;
    std::uint64_t value = 0;
    while (ring.try_pop(value))
        popped.push_back(value);
    return popped;
}

/// A ring of 64 cells whose reading position has moved to `offset`, holding
/// `count` elements `first`, `first` + 1, ... that wrap past the last cell.
ring_t wrapped_ring(std::size_t offset, std::size_t count, std::uint64_t first) {
    ring_t ring;
    // A function that returns a value cannot use ASSERT macros, so a failure here is recorded and
    // the helper carries on.
    EXPECT_TRUE(ring.reserve(64));
    std::uint64_t ignored = 0;
    // Each push is popped at once, so the ring stays empty while its position moves one cell per
    // round. With an offset of 10 and a count of 64, the elements then fill cells 10..63 and 0..9.
    for (std::size_t i = 0; i != offset; ++i) {
        ring.push(0);
        EXPECT_TRUE(ring.try_pop(ignored));
    }
    for (std::size_t i = 0; i != count; ++i)
        ring.push(first + i);
    return ring;
}

} // namespace

TEST(Ring, PopsInPushOrder) {
    ring_t ring;
    ASSERT_TRUE(ring.reserve(3));
    for (std::uint64_t id : {0u, 1u, 2u})
        ring.push(id);
    // 99 was never pushed, so a pop that reports success without writing its target is caught.
    std::uint64_t popped = 99;
    ASSERT_TRUE(ring.try_pop(popped));
    EXPECT_EQ(popped, 0u);
    EXPECT_EQ(ring.size(), 2u);
    EXPECT_EQ(drain(ring), (std::vector<std::uint64_t>{1, 2}));
}

TEST(Ring, TryPopOnEmptyLeavesTheTargetAlone) {
    ring_t ring;
    std::uint64_t value = 7;
    EXPECT_FALSE(ring.try_pop(value)); // no array at all
    ASSERT_TRUE(ring.reserve(1));
    EXPECT_FALSE(ring.try_pop(value));
    EXPECT_EQ(value, 7u);
}

TEST(Ring, ReserveCapacityIsAtLeastSixtyFourAndPowerOfTwo) {
    struct case_t {
        std::size_t request;
        std::size_t capacity;
    };
    // A request of 0 succeeds without allocating, 1 is raised to the floor of 64, and 65 goes on
    // to the next power of two, 128.
    for (case_t c : {case_t{0, 0}, case_t{1, 64}, case_t{64, 64}, case_t{65, 128}, case_t{200, 256}}) {
        ring_t ring;
        ASSERT_TRUE(ring.reserve(c.request));
        EXPECT_EQ(ring.capacity(), c.capacity) << "request " << c.request;
        EXPECT_TRUE(ring.empty());
    }
}

TEST(Ring, FullWhenHeadMeetsTailAfterPush) {
    ring_t ring = wrapped_ring(10, 64, 100);
    // 64 elements in 64 cells bring the writing position back to the reading position, just as in
    // an empty ring, so positions alone cannot tell the two apart.
    EXPECT_TRUE(ring.full());
    EXPECT_FALSE(ring.empty());
    EXPECT_EQ(ring.size(), 64u);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i != 64; ++i)
        expected.push_back(100 + i);
    EXPECT_EQ(drain(ring), expected);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.size(), 0u);
}

TEST(Ring, SizeCountsAcrossTheWrap) {
    ring_t ring = wrapped_ring(60, 10, 0); // cells 60..63, then 0..5
    // The next write goes to cell 6 while reading starts at cell 60, so the count has to allow for
    // the wrap: 6 - 60 + 64 = 10.
    EXPECT_EQ(ring.size(), 10u);
    EXPECT_FALSE(ring.full());
    EXPECT_EQ(drain(ring), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Ring, ReserveWithinCapacityMovesNothing) {
    ring_t ring = wrapped_ring(60, 10, 0);
    std::uint64_t const* array = ring.data();
    // 10 equals the element count, the smallest request that can succeed, and 64 equals the
    // capacity, the largest that needs no new array.
    for (std::size_t request : {std::size_t(10), std::size_t(40), std::size_t(64)}) {
        ASSERT_TRUE(ring.reserve(request));
        EXPECT_EQ(ring.data(), array);
    }
    EXPECT_EQ(drain(ring), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Ring, ReserveBelowElementCountFails) {
    ring_t ring = wrapped_ring(0, 10, 0);
    // Nine cells cannot hold ten elements, so the request is refused instead of dropping one.
    EXPECT_FALSE(ring.reserve(9));
    EXPECT_EQ(ring.size(), 10u);
}

TEST(Ring, GrowingAFullWrappedRingKeepsReadingOrder) {
    ring_t ring = wrapped_ring(30, 64, 1000);
    // Cells 30..63 hold 1000..1033 and cells 0..29 hold 1034..1063. A cell-by-cell copy into 128
    // cells would leave unset cells after 1033, so growth has to restore reading order.
    ASSERT_TRUE(ring.reserve(65));
    EXPECT_EQ(ring.capacity(), 128u);
    EXPECT_EQ(ring.size(), 64u);
    EXPECT_FALSE(ring.full());
    ring.push(1064);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i != 65; ++i)
        expected.push_back(1000 + i);
    EXPECT_EQ(drain(ring), expected);
}

TEST(Ring, FailedReserveLeavesRingUnchanged) {
    ring_gt<std::uint32_t, quorvex_test::refusing_allocator_gt<std::uint32_t>> ring;
    ASSERT_TRUE(ring.reserve(64));
    ring.push(5);
    ring.push(6);

    // Declared only after the ring has its array and two elements, so the refusal hits the growth
    // and not the setup.
    quorvex_test::allocation_budget_t const none(0);
    EXPECT_FALSE(ring.reserve(1000));
    EXPECT_EQ(ring.capacity(), 64u);
    std::uint32_t value = 0;
    ASSERT_TRUE(ring.try_pop(value));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(ring.size(), 1u);
}

TEST(Ring, ResetFreesAndEmpties) {
    ring_t ring = wrapped_ring(3, 64, 0);
    ring.reset();
    EXPECT_EQ(ring.capacity(), 0u);
    EXPECT_EQ(ring.data(), nullptr);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.size(), 0u);
    // A reset ring is usable again, but only after a new reservation.
    ASSERT_TRUE(ring.reserve(2));
    ring.push(9);
    EXPECT_EQ(drain(ring), (std::vector<std::uint64_t>{9}));
}
