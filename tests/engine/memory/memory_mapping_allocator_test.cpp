/*
 * Drives the page arena through small blocks, exact fills, oversized requests, resets, moves and
 * eight racing threads, and compares its addresses and counters with values worked out by hand.
 * The helpers read the header at the start of a page directly, so its layout, previous page first
 * and page size at byte 8, is part of what is tested. One growth rule runs through the
 * expectations: a new page has twice the larger of the current capacity and the request rounded up
 * to a power of two. Released pages are probed through the operating system on Linux, while the
 * last test covers the overflow-checked arithmetic on its own.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <cerrno>
#include <sys/mman.h>
#endif

#include "engine/memory/memory_mapping_allocator.hpp"

using namespace ostra::quorvex;

namespace {

constexpr std::size_t mib = std::size_t(1) << 20;

// The first bytes of a page hold the address of the page opened before it, null for the oldest.
// They are copied out with memcpy, which needs no pointer object to live there.
std::byte* previous_page_of(std::byte* page) {
    std::byte* previous = nullptr;
    std::memcpy(&previous, page, sizeof(previous));
    return previous;
}

// The page size sits at byte 8, right after the 8-byte link, which is how the header comes to 16
// bytes before alignment.
std::uint64_t recorded_size_of(std::byte* page) {
    std::uint64_t size = 0;
    std::memcpy(&size, page + 8, sizeof(size));
    return size;
}

// Adds alignment - 1 and cuts to a multiple: 100 with alignment 8 gives 107 / 8 = 13, so 104. The
// sum is not checked for overflow, so this serves only modest sizes.
std::size_t rounded_up(std::size_t size, std::size_t alignment) {
    return (size + alignment - 1) / alignment * alignment;
}

/// True when none of the `bytes` at `address` is mapped any more.
bool unmapped(std::byte* address, std::size_t bytes) {
#if defined(__linux__)
    // One residency byte is needed per page queried, and each call below queries a single page of
    // 4096 bytes.
    std::vector<unsigned char> residency(bytes / 4096 + 1);
    // mincore fails with ENOMEM for an address range that is not mapped; checking errno keeps
    // other failures, such as a misaligned address, from counting as released. Only the first and
    // last 4096 bytes are probed, so `bytes` must be at least 4096 and a multiple of it.
    return ::mincore(address, 4096, residency.data()) != 0 && errno == ENOMEM &&
           ::mincore(address + bytes - 4096, 4096, residency.data()) != 0 && errno == ENOMEM;
#else
    (void)address;
    (void)bytes;
    // Without mincore there is nothing to ask, so the release checks pass trivially on other
    // platforms.
    return true;
#endif
}

// An arena without pages still reports a capacity of 4 MiB and a used count equal to the header.
// The capacity is a seed for the doubling: 2 x 4 MiB makes the first page 8 MiB.
template <std::size_t alignment_ak> void expect_initial(memory_mapping_allocator_gt<alignment_ak> const& arena) {
    EXPECT_EQ(arena.newest_page(), nullptr);
    EXPECT_EQ(arena.page_used(), arena.header_bytes);
    EXPECT_EQ(arena.page_capacity(), std::size_t(4194304));
    EXPECT_EQ(arena.wasted_bytes(), 0u);
}

} // namespace

TEST(PageArena, HeaderIsSixteenBytesRoundedUpToTheAlignment) {
    EXPECT_EQ(memory_mapping_allocator_gt<8>::header_bytes, 16u);
    EXPECT_EQ(memory_mapping_allocator_gt<16>::header_bytes, 16u);
    EXPECT_EQ(memory_mapping_allocator_gt<32>::header_bytes, 32u);
    EXPECT_EQ(memory_mapping_allocator_gt<64>::header_bytes, 64u);
    EXPECT_EQ(memory_mapping_allocator_gt<128>::header_bytes, 128u);
}

TEST(PageArena, StartsEmptyWithTheSeedCapacity) {
    expect_initial(memory_mapping_allocator_gt<8>{});
    expect_initial(memory_mapping_allocator_gt<64>{});
}

// With alignment 8 the 100 bytes round up to 104, so 16 + 104 = 120 are used and 4 wasted. With
// alignment 64 the header grows to 64 and the block to 128, which wastes 28.
TEST(PageArena, FirstSmallBlockOpensEightMebibytePageAfterItsHeader) {
    memory_mapping_allocator_gt<8> arena;
    std::byte* block = arena.allocate(100);
    std::byte* page = arena.newest_page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(block, page + 16);
    EXPECT_EQ(arena.page_capacity(), 8 * mib);
    EXPECT_EQ(arena.page_used(), 120u);
    EXPECT_EQ(arena.wasted_bytes(), 4u);
    EXPECT_EQ(previous_page_of(page), nullptr) << "the oldest page ends the chain";
    EXPECT_EQ(recorded_size_of(page), 8 * mib);

    memory_mapping_allocator_gt<64> nodes;
    std::byte* node = nodes.allocate(100);
    EXPECT_EQ(node, nodes.newest_page() + 64);
    EXPECT_EQ(nodes.page_used(), 64u + 128u);
    EXPECT_EQ(nodes.wasted_bytes(), 28u);
}

// A block must end before the end of the page, not at it. After the first block 8388608 - 120 =
// 8388488 bytes remain, and asking for exactly those moves on to a second page. The remainder is a
// multiple of 8, so the second block adds no rounding waste.
TEST(PageArena, ExactFillOpensNewPage) {
    memory_mapping_allocator_gt<8> arena;
    ASSERT_NE(arena.allocate(100), nullptr);
    std::byte* first_page = arena.newest_page();
    std::size_t const rest = arena.page_capacity() - arena.page_used();

    std::byte* block = arena.allocate(rest);
    ASSERT_NE(block, nullptr);
    std::byte* second_page = arena.newest_page();
    EXPECT_NE(second_page, first_page);
    EXPECT_EQ(block, second_page + 16);
    EXPECT_EQ(previous_page_of(second_page), first_page);
    EXPECT_EQ(arena.page_capacity(), 16 * mib) << "2 x max(8 MiB, 8 MiB)";
    EXPECT_EQ(recorded_size_of(second_page), 16 * mib);
    EXPECT_EQ(arena.page_used(), 16 + rest);
    EXPECT_EQ(arena.wasted_bytes(), 4 + rest) << "the abandoned tail of the first page is wasted";
}

TEST(PageArena, BlockShortOfTheEndStaysButRoundingToTheEndOpensNewPage) {
    memory_mapping_allocator_gt<8> arena;
    ASSERT_NE(arena.allocate(100), nullptr);
    std::byte* page = arena.newest_page();
    std::size_t const rest = arena.page_capacity() - arena.page_used();

    // Leaves exactly 8 bytes free, the closest to the end that a block can come with alignment 8.
    EXPECT_EQ(arena.allocate(rest - 8), page + 120);
    EXPECT_EQ(arena.newest_page(), page);
    EXPECT_EQ(arena.page_used(), arena.page_capacity() - 8);
    EXPECT_EQ(arena.wasted_bytes(), 4u);

    std::byte* block = arena.allocate(1);
    EXPECT_NE(arena.newest_page(), page) << "one byte rounds up to the 8 left, which exactly fills the page";
    EXPECT_EQ(block, arena.newest_page() + 16);
    EXPECT_EQ(arena.page_capacity(), 16 * mib);
    EXPECT_EQ(arena.wasted_bytes(), 4u + 8u + 7u) << "earlier rounding, the abandoned tail, this rounding";
}

// The power of two is taken from the request without the header: 4 MiB stays 4 MiB and opens an 8
// MiB page, while one byte more becomes 8 MiB and opens 16 MiB. Doubling leaves the room that the
// header needs.
TEST(PageArena, LargeRequestOpensPageOfTwiceItsPowerOfTwo) {
    struct case_t {
        std::size_t earlier; ///< bytes allocated first, 0 for none
        std::size_t request;
        std::size_t page;
    };
    case_t const cases[] = {
        {0, 5 * mib, 16 * mib},   {0, 4 * mib + 1, 16 * mib}, {0, 4 * mib, 8 * mib},         {0, 3 * mib, 8 * mib},
        {100, 8 * mib, 16 * mib}, {100, 20 * mib, 64 * mib},  {100, 16 * mib + 1, 64 * mib}, {0, 0, 8 * mib},
    };
    for (case_t const& row : cases) {
        memory_mapping_allocator_gt<8> arena;
        // An earlier block makes the current capacity 8 MiB instead of the 4 MiB seed. 20 MiB then
        // rounds to 32 MiB, which outweighs it and gives a 64 MiB page.
        if (row.earlier) {
            ASSERT_NE(arena.allocate(row.earlier), nullptr);
        }
        // A request for 0 bytes on an empty arena also opens a page and returns a non-null address
        // just past the header, with nothing but the header used.
        std::byte* block = arena.allocate(row.request);
        ASSERT_NE(block, nullptr) << row.request;
        EXPECT_EQ(arena.page_capacity(), row.page) << row.earlier << " then " << row.request;
        EXPECT_EQ(block, arena.newest_page() + 16) << row.request;
        EXPECT_EQ(arena.page_used(), 16 + rounded_up(row.request, 8)) << row.request;
    }
}

TEST(PageArena, EveryNewPageIsAtLeastTwiceTheOneBefore) {
    memory_mapping_allocator_gt<64> arena;
    std::vector<std::byte*> pages;
    std::vector<std::size_t> capacities;
    // Each request is slightly over 1 MiB, so the pages of 8, 16, 32 and 64 MiB take 7, 15, 31 and
    // the last 7 of the 60 blocks. The sizes are multiples of 64, so none is rounded.
    for (int request = 0; request != 60; ++request) {
        ASSERT_NE(arena.allocate(mib + 64 * std::size_t(request)), nullptr);
        if (pages.empty() || pages.back() != arena.newest_page()) {
            pages.push_back(arena.newest_page());
            capacities.push_back(arena.page_capacity());
        }
    }
    ASSERT_GE(pages.size(), 3u);
    for (std::size_t index = 1; index != pages.size(); ++index) {
        EXPECT_GE(capacities[index], 2 * capacities[index - 1]);
        EXPECT_EQ(previous_page_of(pages[index]), pages[index - 1]) << "pages chain from newest to oldest";
        EXPECT_EQ(recorded_size_of(pages[index]), capacities[index]);
    }
}

// Keeps its own model of where the next block must start and how much rounding has cost. Even with
// alignment 128 the 50 rounds take 50 x 21760 = 1088000 bytes, well inside the first 8 MiB page,
// so no abandoned tail enters the waste.
TEST(PageArena, EveryBlockIsAlignedAndFollowsTheLastInItsPage) {
    std::size_t const sizes[] = {1, 0, 7, 8, 9, 63, 64, 65, 100, 4095, 4096, 12345, 3};
    auto check = [&](auto arena) {
        constexpr std::size_t alignment = decltype(arena)::alignment;
        std::size_t wasted = 0;
        std::byte* expected = nullptr;
        for (int round = 0; round != 50; ++round)
            for (std::size_t size : sizes) {
                std::byte* page_before = arena.newest_page();
                std::byte* block = arena.allocate(size);
                ASSERT_NE(block, nullptr);
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << size;
                // The first allocation opens the page and has no predecessor to follow, so the
                // order is checked from the second on.
                if (arena.newest_page() == page_before) {
                    EXPECT_EQ(block, expected) << "blocks are carved in order";
                }
                std::memset(block, 0xC3, size);
                wasted += rounded_up(size, alignment) - size;
                // A block of size 0 does not advance this, so the block after it is expected at
                // the same address.
                expected = block + rounded_up(size, alignment);
            }
        EXPECT_EQ(arena.wasted_bytes(), wasted) << "rounding only, while one page suffices";
    };
    check(memory_mapping_allocator_gt<8>{});
    check(memory_mapping_allocator_gt<64>{});
    check(memory_mapping_allocator_gt<128>{});
}

namespace {

/// Allocates each request and lists every distinct page opened, with its size.
template <std::size_t alignment_ak> std::vector<std::pair<std::byte*, std::size_t>>
open_pages(memory_mapping_allocator_gt<alignment_ak>& arena, std::vector<std::size_t> const& requests) {
    std::vector<std::pair<std::byte*, std::size_t>> pages;
    for (std::size_t request : requests) {
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns without a value
        // and cannot be used in a function that returns one.
        EXPECT_NE(arena.allocate(request), nullptr) << request;
        // Comparing with the last entry is enough, since the arena never goes back to an older
        // page.
        if (pages.empty() || pages.back().first != arena.newest_page())
            pages.emplace_back(arena.newest_page(), arena.page_capacity());
    }
    return pages;
}

} // namespace

TEST(PageArena, ResetReleasesEveryPageAndStartsOver) {
    memory_mapping_allocator_gt<8> arena;
    // The requests give pages of 8, 32, 64 and 256 MiB: 9 MiB rounds to 16 and doubles to 32, and
    // 70 MiB rounds to 128 and doubles to 256. The list is taken before the reset because the
    // arena forgets its pages there.
    auto const pages = open_pages(arena, {100, 9 * mib, 30 * mib, 70 * mib});
    ASSERT_EQ(pages.size(), 4u);

    arena.reset();
    expect_initial(arena);
    // The probe has to come before the next allocation, whose new mapping could land on one of
    // these addresses and make a released page look mapped.
    for (auto const& [page, capacity] : pages)
        EXPECT_TRUE(unmapped(page, capacity)) << capacity;

    std::byte* block = arena.allocate(100);
    EXPECT_EQ(block, arena.newest_page() + 16);
    EXPECT_EQ(arena.page_capacity(), 8 * mib);
    EXPECT_EQ(arena.page_used(), 120u);
    EXPECT_EQ(arena.wasted_bytes(), 4u);
}

TEST(PageArena, DestructionReleasesEveryPage) {
    // Declared outside the block so that the addresses outlive the arena whose destructor is under
    // test.
    std::vector<std::pair<std::byte*, std::size_t>> pages;
    {
        memory_mapping_allocator_gt<64> arena;
        pages = open_pages(arena, {mib, 9 * mib, 30 * mib});
    }
    ASSERT_EQ(pages.size(), 3u);
    for (auto const& [page, capacity] : pages)
        EXPECT_TRUE(unmapped(page, capacity)) << capacity;
}

TEST(PageArena, UnservableRequestGivesNullAndChangesNothing) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    // Each size fails at a later step than the one before it, for a 64-bit size_t. For example,
    // 2^63 - 63 still rounds up to 2^63, itself a power of two, and only the doubling overflows.
    std::size_t const requests[] = {
        max,                  // rounding up to the alignment overflows
        (max >> 1) + 2,       // the power of two above it does not fit
        (max >> 1) + 1 - 63,  // rounds up to 2^63: doubling it overflows
        std::size_t(1) << 62, // a page of 2^63 bytes: the platform refuses
    };
    memory_mapping_allocator_gt<64> arena;
    for (std::size_t request : requests)
        EXPECT_EQ(arena.allocate(request), nullptr) << request;
    expect_initial(arena);

    // The same requests are repeated with a page open, since a failure must also leave a live
    // page, its fill level and the capacity that sets the next page size as they were.
    ASSERT_NE(arena.allocate(100), nullptr);
    std::byte* page = arena.newest_page();
    std::size_t const used = arena.page_used();
    std::size_t const wasted = arena.wasted_bytes();
    for (std::size_t request : requests) {
        EXPECT_EQ(arena.allocate(request), nullptr) << request;
        EXPECT_EQ(arena.newest_page(), page);
        EXPECT_EQ(arena.page_used(), used);
        EXPECT_EQ(arena.page_capacity(), 8 * mib);
        EXPECT_EQ(arena.wasted_bytes(), wasted);
    }
    EXPECT_EQ(arena.allocate(1), page + used) << "the page goes on where it stopped";
}

TEST(PageArena, ConcurrentAllocationsGiveDisjointAlignedBlocks) {
    struct block_t {
        std::byte* address;
        std::size_t size;
        unsigned owner;
    };
    constexpr unsigned threads = 8;
    constexpr int blocks_per_thread = 3000;
    memory_mapping_allocator_gt<64> arena;
    std::vector<std::vector<block_t>> blocks(threads);
    std::vector<std::thread> workers;
    // The owner is captured by value because the loop variable changes while the workers run. Each
    // worker appends only to its own list, and the outer vector is never resized meanwhile, so the
    // lists need no lock.
    for (unsigned owner = 0; owner != threads; ++owner)
        workers.emplace_back([&, owner] {
            // A small generator seeded by the owner gives each thread its own repeatable sequence
            // of sizes from 1 to 2000.
            std::uint32_t state = 2654435761u * (owner + 1);
            for (int index = 0; index != blocks_per_thread; ++index) {
                state = state * 1664525u + 1013904223u;
                std::size_t const size = 1 + (state >> 8) % 2000;
                std::byte* address = arena.allocate(size);
                // A refused allocation just ends the worker; the shorter list then fails the count
                // check after the join.
                if (!address)
                    return;
                // The marks run from 1 to 8 and so differ from the zeros of a freshly mapped page.
                std::memset(address, int(owner + 1), size);
                blocks[owner].push_back({address, size, owner});
            }
        });
    for (std::thread& worker : workers)
        worker.join();

    std::vector<block_t> all;
    for (auto const& mine : blocks) {
        ASSERT_EQ(mine.size(), std::size_t(blocks_per_thread));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    // Once sorted by address, comparing each block with its neighbour is enough to prove that no
    // two overlap. This also catches overlaps between blocks of one thread, which carry the same
    // mark.
    std::sort(all.begin(), all.end(), [](block_t a, block_t b) { return a.address < b.address; });
    for (std::size_t index = 0; index != all.size(); ++index) {
        block_t const& block = all[index];
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.address) % 64, 0u);
        if (index + 1 != all.size()) {
            ASSERT_LE(block.address + block.size, all[index + 1].address) << "blocks overlap";
        }
        std::byte const mark = std::byte(block.owner + 1);
        ASSERT_TRUE(std::all_of(block.address, block.address + block.size, [&](std::byte b) { return b == mark; }))
            << "another thread wrote into this block";
    }
}

TEST(PageArena, MoveTransfersPagesAndEmptiesTheSource) {
    memory_mapping_allocator_gt<8> source;
    std::byte* block = source.allocate(100);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x7E, 100);
    std::byte* page = source.newest_page();

    memory_mapping_allocator_gt<8> moved(std::move(source));
    // The moved-from arena is read on purpose: it must be back in its initial state and not merely
    // destructible.
    expect_initial(source);
    EXPECT_EQ(moved.newest_page(), page);
    EXPECT_EQ(moved.page_used(), 120u);
    EXPECT_EQ(moved.wasted_bytes(), 4u);
    EXPECT_EQ(block[99], std::byte(0x7E));
    EXPECT_EQ(moved.allocate(8), page + 120) << "the moved arena carries on in the same page";

    memory_mapping_allocator_gt<8> target;
    // Gives the target a 64 MiB page of its own, so that the assignment has something to release.
    ASSERT_NE(target.allocate(30 * mib), nullptr);
    std::byte* replaced = target.newest_page();
    std::size_t const replaced_bytes = target.page_capacity();
    target = std::move(moved);
    expect_initial(moved);
    EXPECT_TRUE(unmapped(replaced, replaced_bytes)) << "assignment releases the pages it replaces";
    EXPECT_EQ(target.newest_page(), page);
    // 120 bytes from before the first move plus the 8 allocated since; the counters travel with
    // the pages.
    EXPECT_EQ(target.page_used(), 128u);
    EXPECT_EQ(block[0], std::byte(0x7E));
}

TEST(PageArenaArithmetic, RoundingAndPowersOfTwoRefuseOverflow) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    constexpr std::size_t top = std::size_t(1) << (std::numeric_limits<std::size_t>::digits - 1);
    struct power_case_t {
        std::size_t value;
        bool fits;
        std::size_t power;
    };
    power_case_t const powers[] = {{0, true, 0},     {1, true, 1},        {2, true, 2},
                                   {3, true, 4},     {4097, true, 8192},  {top - 1, true, top},
                                   {top, true, top}, {top + 1, false, 0}, {max, false, 0}};
    for (power_case_t const& row : powers) {
        // A marker that is no power of two, so a refused call that wrote to its output would show.
        std::size_t power = 12345;
        EXPECT_EQ(detail::ceil_to_power_of_two(row.value, power), row.fits) << row.value;
        EXPECT_EQ(power, row.fits ? row.power : 12345u) << row.value;
    }

    std::size_t rounded = 7;
    EXPECT_TRUE(detail::round_up_to_multiple(0, 64, rounded));
    EXPECT_EQ(rounded, 0u);
    EXPECT_TRUE(detail::round_up_to_multiple(65, 64, rounded));
    EXPECT_EQ(rounded, 128u);
    // max - 63 is 2^64 - 64, the largest multiple of 64 that fits, and stays as it is. One more
    // would have to round to 2^64 and is refused.
    EXPECT_TRUE(detail::round_up_to_multiple(max - 63, 64, rounded));
    EXPECT_EQ(rounded, max - 63);
    EXPECT_FALSE(detail::round_up_to_multiple(max - 62, 64, rounded));
    EXPECT_EQ(rounded, max - 63) << "untouched on overflow";
}
