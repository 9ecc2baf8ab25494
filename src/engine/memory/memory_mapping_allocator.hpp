#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/memory/power_of_two.hpp"

namespace ostra::quorvex {
namespace detail {

/// `value` rounded up to a multiple of `multiple`, a power of two, stored in
/// `rounded`; false, with `rounded` untouched, when the result does not fit.
constexpr bool round_up_to_multiple(std::size_t value, std::size_t multiple, std::size_t& rounded) noexcept {
    std::size_t const mask = multiple - 1;
    if (value > std::numeric_limits<std::size_t>::max() - mask)
        return false;
    rounded = (value + mask) & ~mask;
    return true;
}

/// Committed read-write private pages of `bytes` rounded up to 4096, or null
/// when the rounding overflows or the platform refuses.
std::byte* map_pages(std::size_t bytes) noexcept;

/// Returns pages obtained from `map_pages` with the same `bytes`.
void unmap_pages(std::byte* pages, std::size_t bytes) noexcept;

} // namespace detail

/// Arena of `alignment_ak`-aligned blocks carved from large pages, for graph
/// nodes and stored vectors. Blocks are never freed one by one: every page goes
/// at once on `reset` or destruction. Each page opened is at least twice the
/// size of the one before, so pages are obtained rarely and a block costs a
/// lock, an addition and a comparison.
///
/// Page layout: bytes 0 to 7 hold the address of the previous page (null for
/// the oldest), bytes 8 to 15 the page size in bytes, blocks start at
/// `header_bytes`.
///
/// `allocate` and the read accessors may be called from several threads at
/// once; `reset`, moves and destruction need exclusive use.
template <std::size_t alignment_ak = 64> class memory_mapping_allocator_gt {
    static_assert(alignment_ak != 0 && (alignment_ak & (alignment_ak - 1)) == 0, "alignment is a power of two");
    static_assert(sizeof(std::byte*) <= 8, "a page address fits the 8 bytes of its header slot");

  public:
    /// Alignment in bytes of every block handed out.
    static constexpr std::size_t alignment = alignment_ak;
    /// Bytes of the page header (previous page, page size), 16 rounded up to
    /// the alignment, so that the first block of a page is aligned.
    static constexpr std::size_t header_bytes = (16 + alignment_ak - 1) / alignment_ak * alignment_ak;
    /// `page_capacity()` before the first page (4 MiB); the first page is twice it.
    static constexpr std::size_t seed_capacity = 4194304;

    /// An empty arena: no page yet.
    memory_mapping_allocator_gt() noexcept = default;
    memory_mapping_allocator_gt(memory_mapping_allocator_gt const&) = delete;
    memory_mapping_allocator_gt& operator=(memory_mapping_allocator_gt const&) = delete;

    /// Takes every page of `other`, which is left empty as after `reset`.
    memory_mapping_allocator_gt(memory_mapping_allocator_gt&& other) noexcept {
        std::lock_guard<std::mutex> lock(other.arena_mutex_);
        take_(other);
    }

    /// Releases this arena's pages, then takes every page of `other`, which is
    /// left empty as after `reset`.
    memory_mapping_allocator_gt& operator=(memory_mapping_allocator_gt&& other) noexcept {
        if (this != &other) {
            std::scoped_lock lock(arena_mutex_, other.arena_mutex_);
            release_pages_();
            take_(other);
        }
        return *this;
    }

    /// Releases every page.
    ~memory_mapping_allocator_gt() noexcept { release_pages_(); }

    /// An `alignment`-aligned block of at least `size` bytes, valid until
    /// `reset` or destruction; null, with nothing changed, when the platform
    /// refuses a new page or the page size would overflow.
    std::byte* allocate(std::size_t size) noexcept {
        std::lock_guard<std::mutex> lock(arena_mutex_);
        std::size_t rounded = 0;
        if (!detail::round_up_to_multiple(size, alignment_ak, rounded))
            return nullptr;

        // Strictly less: a request that exactly fills the page opens a new one.
        // `page_used_` never exceeds `page_capacity_`, so the difference is safe.
        if (newest_page_ && rounded < page_capacity_ - page_used_) {
            std::byte* block = newest_page_ + page_used_;
            page_used_ += rounded;
            wasted_bytes_ += rounded - size;
            return block;
        }

        std::size_t power = 0;
        if (!detail::ceil_to_power_of_two(rounded, power))
            return nullptr;
        std::size_t const larger = (std::max)(power, page_capacity_);
        if (larger > std::numeric_limits<std::size_t>::max() / 2)
            return nullptr;
        // At least 2 x the power of two above `rounded`, so header and block fit.
        std::size_t const page_bytes = 2 * larger;
        std::byte* page = detail::map_pages(page_bytes);
        if (!page)
            return nullptr;

        std::uint64_t const page_size = page_bytes;
        std::memcpy(page, &newest_page_, sizeof(newest_page_));
        std::memcpy(page + 8, &page_size, sizeof(page_size));
        std::size_t const old_tail = newest_page_ ? page_capacity_ - page_used_ : 0;
        wasted_bytes_ += old_tail + (rounded - size);
        newest_page_ = page;
        page_capacity_ = page_bytes;
        page_used_ = header_bytes + rounded;
        return page + header_bytes;
    }

    /// Releases every page, newest first; every block handed out becomes
    /// invalid and the arena is as new.
    void reset() noexcept {
        std::lock_guard<std::mutex> lock(arena_mutex_);
        release_pages_();
    }

    /// The newest page, or null before the first allocation.
    std::byte* newest_page() const noexcept {
        std::lock_guard<std::mutex> lock(arena_mutex_);
        return newest_page_;
    }

    /// Bytes used in the newest page, its header included.
    std::size_t page_used() const noexcept {
        std::lock_guard<std::mutex> lock(arena_mutex_);
        return page_used_;
    }

    /// Size in bytes of the newest page, or `seed_capacity` before the first.
    std::size_t page_capacity() const noexcept {
        std::lock_guard<std::mutex> lock(arena_mutex_);
        return page_capacity_;
    }

    /// Bytes lost to rounding requests up to the alignment and to the empty
    /// tails of pages left behind when a newer page was opened.
    std::size_t wasted_bytes() const noexcept {
        std::lock_guard<std::mutex> lock(arena_mutex_);
        return wasted_bytes_;
    }

  private:
    /// Unmaps the chain of pages and restores the initial state; the caller
    /// holds the lock or has exclusive use.
    void release_pages_() noexcept {
        std::byte* page = newest_page_;
        while (page) {
            std::byte* previous = nullptr;
            std::uint64_t page_size = 0;
            std::memcpy(&previous, page, sizeof(previous));
            std::memcpy(&page_size, page + 8, sizeof(page_size));
            detail::unmap_pages(page, static_cast<std::size_t>(page_size));
            page = previous;
        }
        restore_initial_();
    }

    void restore_initial_() noexcept {
        newest_page_ = nullptr;
        page_used_ = header_bytes;
        page_capacity_ = seed_capacity;
        wasted_bytes_ = 0;
    }

    /// Moves the fields of `other` here and empties it; both are held exclusively.
    void take_(memory_mapping_allocator_gt& other) noexcept {
        newest_page_ = other.newest_page_;
        page_used_ = other.page_used_;
        page_capacity_ = other.page_capacity_;
        wasted_bytes_ = other.wasted_bytes_;
        other.restore_initial_();
    }

    /// Serialises `allocate` and the accessors.
    mutable std::mutex arena_mutex_;
    /// Newest page, head of the chain to the oldest; null while empty.
    std::byte* newest_page_ = nullptr;
    /// Bytes used in the newest page, header included; never above `page_capacity_`.
    std::size_t page_used_ = header_bytes;
    /// Size of the newest page in bytes, a power of two; the seed while empty.
    std::size_t page_capacity_ = seed_capacity;
    /// Bytes lost to request rounding and abandoned page tails.
    std::size_t wasted_bytes_ = 0;
};

} // namespace ostra::quorvex
