/*
 * Tests a buffer that keeps candidates sorted by distance, placing a later candidate in front of
 * earlier ones at the same distance. `insert_reserved` keeps everything and needs room reserved
 * beforehand, while `insert` also takes a limit and lets the last element fall off. Random streams
 * are checked against `reference_order`, an independent sort of the whole stream. Comparisons go
 * through slots, which number the insertions, so a wrong order among equal distances shows up.
 */
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/refusing_allocator.hpp"
#include "engine/graph/containers/sorted_buffer.hpp"

using namespace ostra::quorvex;

namespace {

using buffer_t = sorted_buffer_gt<candidate_t>;

// Returns a copy, which stays valid when the buffer later moves to another array.
std::vector<candidate_t> contents(buffer_t const& buffer) { return {buffer.begin(), buffer.end()}; }

std::vector<std::uint32_t> slots_of(std::vector<candidate_t> const& candidates) {
    std::vector<std::uint32_t> slots;
    for (candidate_t const& candidate : candidates)
        slots.push_back(candidate.slot);
    return slots;
}

/// The order the buffer promises: ascending distance, and among equal distances
/// the later insertion first, which is a stable sort of the reversed stream.
std::vector<candidate_t> reference_order(std::vector<candidate_t> stream) {
    // For distances 1, 2, 1 in slots 0, 1, 2, the reversed stream has slots 2, 1, 0, and the
    // stable sort gives 2, 0, 1: the later of the two equal candidates comes first.
    std::reverse(stream.begin(), stream.end());
    std::stable_sort(stream.begin(), stream.end(), candidate_less_t{});
    return stream;
}

/// Candidates with distances drawn from few values, so that ties are common.
std::vector<candidate_t> random_stream(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    // Dividing by 4 gives quarter steps from 0 to 5, which a float holds exactly. With only 21
    // possible distances, any stream of more than 21 candidates must contain ties.
    std::uniform_int_distribution<int> distance(0, 20);
    std::vector<candidate_t> stream;
    for (std::size_t i = 0; i != count; ++i)
        stream.push_back({float(distance(generator)) / 4, std::uint32_t(i)});
    return stream;
}

/// A buffer holding `distances` in order, with slots 0, 1, ...
buffer_t filled(std::vector<float> const& distances, std::size_t reserve) {
    buffer_t buffer;
    // `reserve` must be at least the number of distances, because the insertions below do not ask
    // for room themselves.
    EXPECT_TRUE(buffer.reserve(reserve));
    for (std::size_t i = 0; i != distances.size(); ++i)
        buffer.insert_reserved({distances[i], std::uint32_t(i)});
    return buffer;
}

} // namespace

TEST(SortedBuffer, ReserveGrowsToPowerOfTwoDoublingOrSixteen) {
    // The table fits one rule: a request below the capacity changes nothing, otherwise the new
    // capacity is the largest of 16, twice the old capacity and the smallest power of two not
    // below the request. From 64, a request of 300 gives max(16, 128, 512) = 512; from 512, a
    // request of 512 gives max(16, 1024, 512) = 1024.
    struct step_t {
        std::size_t request;
        std::size_t capacity_after;
    };
    // One buffer through a sequence of requests: each line starts from the
    // capacity the line before left.
    std::vector<step_t> const steps{
        {0, 16},    // empty: the floor of 16
        {16, 32},   // equal to the capacity is not enough: doubling
        {5, 32},    // below the capacity: nothing happens
        {31, 32},   // still below
        {33, 64},     // power of two and doubling agree
        {300, 512},   // the power of two beats doubling
        {512, 1024},  // doubling beats the power of two
        {5000, 8192}, // the power of two again
    };
    buffer_t buffer;
    for (step_t const& step : steps) {
        ASSERT_TRUE(buffer.reserve(step.request));
        EXPECT_EQ(buffer.capacity(), step.capacity_after) << "request " << step.request;
        // Strictly greater: at least one cell beyond the request is left, even when the request is
        // itself a power of two.
        EXPECT_GT(buffer.capacity(), step.request);
    }
}

TEST(SortedBuffer, ReserveBelowCapacityKeepsTheArray) {
    buffer_t buffer = filled({3, 1, 2}, 10);
    candidate_t const* array = buffer.data();
    // The largest request that must not reallocate: 15, as reserving 10 in an empty buffer gives
    // 16 cells.
    ASSERT_TRUE(buffer.reserve(buffer.capacity() - 1));
    EXPECT_EQ(buffer.data(), array);
}

TEST(SortedBuffer, GrowthKeepsElementsInOrder) {
    buffer_t buffer = filled({5, 1, 4, 2, 3}, 5);
    // Distances 5, 1, 4, 2, 3 are held as slots 1, 3, 4, 2, 0. The copy is needed because growth
    // may replace the array.
    std::vector<candidate_t> const before = contents(buffer);
    ASSERT_TRUE(buffer.reserve(1000));
    ASSERT_EQ(buffer.size(), before.size());
    EXPECT_EQ(slots_of(contents(buffer)), slots_of(before));
}

TEST(SortedBuffer, FailedReserveLeavesBufferUnchanged) {
    sorted_buffer_gt<candidate_t, candidate_less_t, quorvex_test::refusing_allocator_gt<candidate_t>> buffer;
    ASSERT_TRUE(buffer.reserve(3));
    // The farther candidate goes in first, so finding slot 8 before slot 7 at the end shows that
    // the sorted order survived, not just the insertion order.
    buffer.insert_reserved({2, 7});
    buffer.insert_reserved({1, 8});
    candidate_t const* array = buffer.data();
    std::size_t const capacity = buffer.capacity();

    quorvex_test::allocation_budget_t const none(0);
    // 100 exceeds the 16 cells in place, so the request cannot be met without an allocation.
    EXPECT_FALSE(buffer.reserve(100));
    EXPECT_EQ(buffer.data(), array);
    EXPECT_EQ(buffer.capacity(), capacity);
    ASSERT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer[0].slot, 8u);
    EXPECT_EQ(buffer[1].slot, 7u);
}

TEST(SortedBuffer, InsertReservedPutsLaterEqualDistanceFirst) {
    buffer_t buffer;
    ASSERT_TRUE(buffer.reserve(4));
    buffer.insert_reserved({1.5f, 10});
    buffer.insert_reserved({1.5f, 11});
    ASSERT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer[0].slot, 11u);
    EXPECT_EQ(buffer[1].slot, 10u);
}

TEST(SortedBuffer, InsertReservedMatchesReferenceOrder) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::vector<candidate_t> const stream = random_stream(200, seed);
        buffer_t buffer;
        ASSERT_TRUE(buffer.reserve(stream.size()));
        for (candidate_t const& candidate : stream)
            buffer.insert_reserved(candidate);
        EXPECT_EQ(slots_of(contents(buffer)), slots_of(reference_order(stream))) << "seed " << seed;
    }
}

TEST(SortedBuffer, BoundedInsertOnEdges) {
    struct case_t {
        char const* name;
        // In ascending order, so before the insertion each slot number is also the position in the
        // buffer.
        std::vector<float> held;
        float inserted;
        std::vector<std::uint32_t> expected_slots; // the inserted candidate has slot 99
    };
    std::size_t const limit = 3;
    std::vector<case_t> const cases{
        {"full, farther than all: unchanged", {1, 2, 3}, 4, {0, 1, 2}},
        {"full, equal to the last: in front of it, the old last falls off", {1, 2, 3}, 3, {0, 1, 99}},
        {"full, closer than all: first, the last falls off", {1, 2, 3}, 0.5f, {99, 0, 1}},
        {"full, equal to the first: in front of it", {1, 2, 3}, 1, {99, 0, 1}},
        {"not full, farther than all: appended", {1, 2}, 9, {0, 1, 99}},
        {"empty: first", {}, 9, {99}},
    };
    for (case_t const& c : cases) {
        buffer_t buffer = filled(c.held, limit);
        // The buffer was reserved for exactly `limit` elements, and a bounded insertion into a
        // full buffer needs no further reservation.
        buffer.insert({c.inserted, 99}, limit);
        EXPECT_EQ(slots_of(contents(buffer)), c.expected_slots) << c.name;
    }
}

TEST(SortedBuffer, BoundedInsertKeepsTheFirstLimitOfTheReferenceOrder) {
    // A limit of 1 keeps a single candidate: the last inserted among those at the smallest
    // distance.
    for (std::size_t limit : {std::size_t(1), std::size_t(7), std::size_t(64)}) {
        std::vector<candidate_t> const stream = random_stream(300, unsigned(limit));
        buffer_t buffer;
        ASSERT_TRUE(buffer.reserve(limit));
        for (candidate_t const& candidate : stream)
            buffer.insert(candidate, limit);
        // Sorting everything and cutting afterwards must agree with dropping candidates along the
        // way: later insertions can only push a candidate further back, so one that fell off could
        // never have returned.
        std::vector<candidate_t> expected = reference_order(stream);
        expected.resize(limit);
        EXPECT_EQ(slots_of(contents(buffer)), slots_of(expected)) << "limit " << limit;
    }
}

TEST(SortedBuffer, TruncateNeverLengthens) {
    buffer_t buffer = filled({1, 2, 3, 4}, 4);
    buffer.truncate(10);
    EXPECT_EQ(buffer.size(), 4u);
    buffer.truncate(2);
    ASSERT_EQ(buffer.size(), 2u);
    // Slots 0 and 1 remain, so the cut removes the farthest candidates.
    EXPECT_EQ(buffer[1].slot, 1u);
    buffer.truncate(0);
    EXPECT_TRUE(buffer.empty());
}

TEST(SortedBuffer, ClearKeepsTheArray) {
    buffer_t buffer = filled({1, 2, 3}, 8);
    candidate_t const* array = buffer.data();
    std::size_t const capacity = buffer.capacity();
    // Only the elements go; the next use can fill the same array without allocating.
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), array);
    EXPECT_EQ(buffer.capacity(), capacity);
}
