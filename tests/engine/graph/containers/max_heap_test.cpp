/*
 * Checks a binary heap that keeps the candidate of greatest distance on top, stored as one array
 * that can be read by index. Pushes grow the array and report failure, while push_reserved relies
 * on room made by an earlier reserve. Several tests pin down exact capacities and the order of
 * equal distances, because both follow from precise comparisons inside the heap.
 */
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/containers/max_heap.hpp"
#include "engine/memory/refusing_allocator.hpp"

using namespace ostra::quorvex;

namespace {

using heap_t = max_heap_gt<candidate_t>;

/// No child is greater than its parent.
bool is_max_heap(heap_t const& heap) {
    // Element 0 has no parent, so the check starts at 1. Children 3 and 4 both have parent 1.
    for (std::size_t child = 1; child < heap.size(); ++child)
        if (heap[(child - 1) / 2].distance < heap[child].distance)
            return false;
    return true;
}

// Empties the heap it is given, which is why it takes a reference that is not const.
std::vector<std::uint32_t> pop_all_slots(heap_t& heap) {
    std::vector<std::uint32_t> slots;
    while (!heap.empty())
        slots.push_back(heap.pop().slot);
    return slots;
}

} // namespace

TEST(MaxHeap, ReserveFollowsTheSortedBufferRule) {
    heap_t heap;
    ASSERT_TRUE(heap.reserve(0));
    EXPECT_EQ(heap.capacity(), 16u);
    // A request equal to the capacity still doubles it: the array must be larger than the request,
    // so 16 gives 32 while 100 gives 128.
    ASSERT_TRUE(heap.reserve(16));
    EXPECT_EQ(heap.capacity(), 32u);
    ASSERT_TRUE(heap.reserve(100));
    EXPECT_EQ(heap.capacity(), 128u);
}

TEST(MaxHeap, PopsInDescendingDistanceAndKeepsHeapOrder) {
    std::mt19937 generator(7);
    // 500 pushes over 101 whole values must repeat some, so the heap order is tested with ties.
    std::uniform_int_distribution<int> distance(-50, 50);
    heap_t heap;
    std::vector<float> pushed;
    for (std::uint32_t i = 0; i != 500; ++i) {
        float const d = float(distance(generator));
        ASSERT_TRUE(heap.push({d, i}));
        pushed.push_back(d);
        ASSERT_TRUE(is_max_heap(heap)) << "after push " << i;
    }
    // Only distances are compared with the pops, since the order of slots among ties is not part
    // of this test.
    std::sort(pushed.begin(), pushed.end(), [](float a, float b) { return a > b; });
    for (float expected : pushed) {
        ASSERT_EQ(heap.top().distance, expected);
        ASSERT_EQ(heap.pop().distance, expected);
        ASSERT_TRUE(is_max_heap(heap));
    }
    EXPECT_TRUE(heap.empty());
}

TEST(MaxHeap, PushGrowsWhenOneCellWouldRemain) {
    heap_t heap;
    ASSERT_TRUE(heap.push({0, 0}));
    EXPECT_EQ(heap.capacity(), 16u); // first push on no array
    // Fourteen more pushes bring the heap to 15 elements, the most that 16 cells hold before
    // growth.
    for (std::uint32_t i = 1; i != 15; ++i)
        ASSERT_TRUE(heap.push({float(i), i}));
    EXPECT_EQ(heap.capacity(), 16u); // 15 held, one spare cell
    ASSERT_TRUE(heap.push({15, 15}));
    EXPECT_EQ(heap.capacity(), 32u); // size + 1 reached the capacity
    EXPECT_EQ(heap.size(), 16u);
    EXPECT_EQ(heap.top().slot, 15u);
}

TEST(MaxHeap, FailedGrowthDropsOnlyThatPush) {
    max_heap_gt<candidate_t, candidate_less_t, quorvex_test::refusing_allocator_gt<candidate_t>> heap;
    ASSERT_TRUE(heap.reserve(0));
    // Fills the heap to the point where the next push must grow, so the refused allocation is
    // certain to be met.
    for (std::uint32_t i = 0; i != 15; ++i)
        ASSERT_TRUE(heap.push({float(i), i}));

    quorvex_test::allocation_budget_t const none(0);
    EXPECT_FALSE(heap.push({100, 100}));
    EXPECT_EQ(heap.size(), 15u);
    EXPECT_EQ(heap.capacity(), 16u);
    EXPECT_EQ(heap.top().slot, 14u);
}

TEST(MaxHeap, PushReservedWritesWithoutGrowing) {
    heap_t heap;
    // Must come first: push_reserved returns no result, so it cannot tell its caller that room was
    // lacking.
    ASSERT_TRUE(heap.reserve(1));
    std::size_t const capacity = heap.capacity();
    candidate_t const* array = heap.data();
    heap.push_reserved({-2.5f, 4});
    EXPECT_EQ(heap.capacity(), capacity);
    EXPECT_EQ(heap.data(), array);
    EXPECT_EQ(heap.top().slot, 4u);
}

TEST(MaxHeap, EqualDistancePushStaysBelowItsParent) {
    heap_t heap;
    ASSERT_TRUE(heap.push({5, 1}));
    ASSERT_TRUE(heap.push({5, 2}));
    ASSERT_TRUE(heap.push({5, 3}));
    // A new element rises only past a strictly smaller parent, so of three equal distances the
    // first pushed stays on top.
    EXPECT_EQ(heap.top().slot, 1u);
}

TEST(MaxHeap, SiftDownChoosesChildrenByStrictComparison) {
    struct case_t {
        char const* name;
        std::vector<candidate_t> pushed; // already in heap order, so pushes move nothing
        std::vector<std::uint32_t> popped_slots;
    };
    // Each first pop moves the last element (slot 3) to the top and sinks it.
    std::vector<case_t> const cases{
        {"equal children: the left one rises", {{9, 0}, {5, 1}, {5, 2}, {1, 3}}, {0, 1, 2, 3}},
        {"right strictly greater than left: the right one rises", {{9, 0}, {2, 1}, {5, 2}, {1, 3}}, {0, 2, 1, 3}},
        {"left equal to the sinking one, right greater: the right one rises",
         {{9, 0}, {3, 1}, {5, 2}, {3, 3}},
         {0, 2, 3, 1}},
    };
    // In the last case slot 3 (distance 3) sinks from the top after slot 0 is popped. Its left
    // child is equal and does not stop it, because the right child, 5, is greater and rises. Slot
    // 3 then tops its equal, slot 1, giving 0, 2, 3, 1.
    for (case_t const& c : cases) {
        heap_t heap;
        for (candidate_t const& candidate : c.pushed)
            ASSERT_TRUE(heap.push(candidate));
        EXPECT_EQ(pop_all_slots(heap), c.popped_slots) << c.name;
    }
}

TEST(MaxHeap, ClearKeepsTheArray) {
    heap_t heap;
    ASSERT_TRUE(heap.push({1, 1}));
    candidate_t const* array = heap.data();
    heap.clear();
    EXPECT_TRUE(heap.empty());
    // The same address shows that clear gave nothing back, so a heap can be reused without
    // allocating again.
    EXPECT_EQ(heap.data(), array);
    EXPECT_EQ(heap.capacity(), 16u);
}
