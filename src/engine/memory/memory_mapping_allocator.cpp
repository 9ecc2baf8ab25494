/*
 * Obtains and returns anonymous private pages, rounding sizes to 4096 the same way in both
 * directions, so that the caller's original byte count is enough to unmap the whole range.
 */
#include "engine/memory/memory_mapping_allocator.hpp"
#include "engine/memory/memory_mapping_allocator_testing.hpp"

#include <sys/mman.h>

namespace ostra::quorvex::detail {

namespace {
constexpr std::size_t platform_page_bytes_k = 4096;
} // namespace

std::atomic<std::size_t> map_pages_left{std::numeric_limits<std::size_t>::max()};

std::byte* map_pages(std::size_t bytes) noexcept {
    std::size_t rounded = 0;
    if (bytes == 0 || !round_up_to_multiple(bytes, platform_page_bytes_k, rounded))
        return nullptr;
    // Takes one grant atomically. A failed exchange reloads `left`, so the limit and zero are
    // tested again before each retry. The grant stays spent even if `mmap` then fails.
    for (std::size_t left = map_pages_left.load(); left != std::numeric_limits<std::size_t>::max();) {
        if (left == 0)
            return nullptr;
        if (map_pages_left.compare_exchange_weak(left, left - 1))
            break;
    }
    void* pages = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<std::byte*>(pages);
}

void unmap_pages(std::byte* pages, std::size_t bytes) noexcept {
    std::size_t rounded = 0;
    if (pages && round_up_to_multiple(bytes, platform_page_bytes_k, rounded))
        ::munmap(pages, rounded);
}

} // namespace ostra::quorvex::detail
