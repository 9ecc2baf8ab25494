/*
 * Checks that allocated blocks are aligned, that their size is rounded up to a multiple of the
 * alignment, and that sizes too large to represent give null. Element types and counts are chosen
 * so that most sizes need rounding. The last test runs the allocator through the standard
 * container machinery, where rebinding must keep the alignment.
 */
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/aligned_allocator.hpp"

using namespace ostra::quorvex;

namespace {

// Its size of 3 does not divide the alignment, so multiplying and rounding both matter: 65
// elements take 195 bytes, rounded up to 256.
struct three_bytes_t {
    std::uint8_t bytes[3];
};

bool aligned_to(void const* address, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

/// Allocates each count, checks the alignment and that the whole rounded size
/// is writable (the sanitizer build catches a block shorter than that).
template <typename value_at, std::size_t alignment_ak> void check_blocks() {
    aligned_allocator_gt<value_at, alignment_ak> allocator;
    for (std::size_t count : {0u, 1u, 3u, 63u, 64u, 65u, 1000u}) {
        value_at* block = allocator.allocate(count);
        // Holds for a count of 0 as well: an empty request still gets a block, so null can stand
        // for failure.
        ASSERT_NE(block, nullptr) << count;
        EXPECT_TRUE(aligned_to(block, alignment_ak)) << count;
        std::size_t const rounded = (count * sizeof(value_at) + alignment_ak - 1) / alignment_ak * alignment_ak;
        // Fills the padding past the last element too, which belongs to the block.
        std::memset(static_cast<void*>(block), 0x5A, rounded);
        allocator.deallocate(block, count);
    }
}

} // namespace

TEST(AlignedAllocator, BlocksAreAlignedAndHoldTheRoundedSize) {
    check_blocks<char, 64>();
    check_blocks<double, 64>();
    check_blocks<three_bytes_t, 64>();
    check_blocks<float, 128>();
    check_blocks<std::uint16_t, 8>();
}

TEST(AlignedAllocator, OverflowingSizesGiveNull) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    // With a 64-bit size_t the count is 2^61, and times 8 it wraps to exactly 0; unchecked, the
    // request would pass for an empty one.
    EXPECT_EQ(aligned_allocator_gt<double>{}.allocate(max / sizeof(double) + 1), nullptr) << "count x size overflows";
    EXPECT_EQ(aligned_allocator_gt<double>{}.allocate(max), nullptr) << "count x size overflows";
    // The byte count itself fits, but adding 63 to round it up does not.
    EXPECT_EQ(aligned_allocator_gt<char>{}.allocate(max - 10), nullptr) << "rounding up to 64 overflows";
    EXPECT_EQ(aligned_allocator_gt<char>{}.allocate(max), nullptr) << "rounding up to 64 overflows";
}

TEST(AlignedAllocator, DeallocatingNullIsAllowed) {
    aligned_allocator_gt<int> allocator;
    // Null is accepted whatever the count, and the allocator still serves requests afterwards.
    allocator.deallocate(nullptr, 0);
    allocator.deallocate(nullptr, 16);
    int* block = allocator.allocate(4);
    ASSERT_NE(block, nullptr);
    allocator.deallocate(block, 4);
}

TEST(AlignedAllocator, ServesStandardContainersAndRebindsWithTheSameAlignment) {
    using rebound_t = std::allocator_traits<aligned_allocator_gt<char, 128>>::rebind_alloc<double>;
    // The standard's default rebinding handles type parameters alone, so the numeric alignment
    // needs the allocator's own rebind.
    static_assert(std::is_same_v<rebound_t, aligned_allocator_gt<double, 128>>);
    // Equality tells containers that one instance may free what another allocated, even across
    // element types.
    EXPECT_TRUE(aligned_allocator_gt<char>{} == aligned_allocator_gt<double>{});
    EXPECT_FALSE(aligned_allocator_gt<char>{} != aligned_allocator_gt<double>{});

    std::vector<float, aligned_allocator_gt<float>> values;
    for (int grown = 0; grown != 5; ++grown) {
        // Sizes run 7, 21, 49, 105, 217, which forces reallocation on the way, and each new array
        // has to be aligned again.
        values.resize(values.size() * 2 + 7, 1.5f);
        EXPECT_TRUE(aligned_to(values.data(), 64)) << values.size();
    }
    EXPECT_EQ(values.back(), 1.5f);
}
