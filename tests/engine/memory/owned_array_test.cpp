/*
 * Checks how an owned array resizes, fails to allocate and moves. Its allocator can be told to
 * refuse, so the failure test needs no huge sizes. Contents are copied into vectors to compare
 * them whole.
 */
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/refusing_allocator.hpp"
#include "engine/memory/owned_array.hpp"

using namespace ostra::quorvex;

namespace {

using array_t = owned_array_gt<std::uint32_t, quorvex_test::refusing_allocator_gt<std::uint32_t>>;

array_t counting(std::size_t count) {
    array_t array;
    EXPECT_TRUE(array.allocate(count));
    // Values start at 1, so a zero found later can only come from the resize and not from a kept
    // element.
    for (std::size_t i = 0; i != count; ++i)
        array[i] = static_cast<std::uint32_t>(i + 1);
    return array;
}

std::vector<std::uint32_t> contents(array_t const& array) { return {array.begin(), array.end()}; }

} // namespace

TEST(OwnedArray, ResizeKeepsThePrefixAndZeroesTheRest) {
    struct case_t {
        std::size_t size, count, kept;
        std::vector<std::uint32_t> expected;
    };
    // The kept prefix is the smallest of the old size, the new size and the requested count: 3, 5
    // and 1 keep one element, 3, 4 and 10 keep three.
    std::vector<case_t> const cases{
        {3, 5, 3, {1, 2, 3, 0, 0}},  // growth keeping all
        {3, 5, 1, {1, 0, 0, 0, 0}},  // growth keeping what the container holds
        {4, 2, 4, {1, 2}},           // shrinking cuts at the new size
        {3, 4, 10, {1, 2, 3, 0}},    // kept beyond the size copies only the size
        {0, 3, 3, {0, 0, 0}},        // from no array at all
        {3, 0, 3, {}},               // to no elements
    };
    for (case_t const& c : cases) {
        array_t array = counting(c.size);
        ASSERT_TRUE(array.resize(c.count, c.kept));
        EXPECT_EQ(array.size(), c.count);
        EXPECT_EQ(contents(array), c.expected) << c.size << " -> " << c.count << " keeping " << c.kept;
    }
}

TEST(OwnedArray, FailedResizeLeavesTheArrayAsItWas) {
    array_t array = counting(4);
    std::uint32_t const* before = array.data();
    // The budget comes after the array is built, or that first allocation would be refused too.
    quorvex_test::allocation_budget_t const none(0);
    EXPECT_FALSE(array.resize(64, 4));
    EXPECT_FALSE(array.allocate(8));
    EXPECT_EQ(array.data(), before);
    EXPECT_EQ(contents(array), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(OwnedArray, MoveLeavesTheSourceWithoutElements) {
    array_t source = counting(3);
    array_t target(std::move(source));
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(contents(target), (std::vector<std::uint32_t>{1, 2, 3}));
}
