#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>

#include <stdlib.h> // posix_memalign is POSIX, not part of <cstdlib>

namespace ostra::quorvex {

/// Stateless allocator of `alignment_ak`-aligned blocks, for every array of the
/// engine. Failures give null; memory is not cleared.
template <typename value_at = char, std::size_t alignment_ak = 64> class aligned_allocator_gt {
    static_assert(alignment_ak != 0 && (alignment_ak & (alignment_ak - 1)) == 0, "alignment is a power of two");
    static_assert(alignment_ak >= sizeof(void*), "alignment must suit the platform allocator");

  public:
    using value_type = value_at;
    using size_type = std::size_t;
    using pointer = value_at*;
    template <typename other_at> struct rebind {
        using other = aligned_allocator_gt<other_at, alignment_ak>;
    };

    /// Stateless: every instance can free what any other one allocated.
    aligned_allocator_gt() noexcept = default;
    /// Rebinding keeps the alignment; there is no state to copy.
    template <typename other_at> aligned_allocator_gt(aligned_allocator_gt<other_at, alignment_ak> const&) noexcept {}

    /// `count` values, rounded up to a multiple of the alignment; null when the
    /// size overflows or the platform refuses.
    pointer allocate(size_type count) const noexcept {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(value_at))
            return nullptr;
        std::size_t const bytes = count * sizeof(value_at);
        if (bytes > std::numeric_limits<std::size_t>::max() - (alignment_ak - 1))
            return nullptr;
        std::size_t const rounded = (bytes + alignment_ak - 1) & ~(alignment_ak - 1);
        void* block = nullptr;
        if (posix_memalign(&block, alignment_ak, rounded) != 0)
            return nullptr;
        return static_cast<pointer>(block);
    }

    /// Returns a block from `allocate` to the platform; null is allowed.
    void deallocate(pointer block, size_type = 0) const noexcept { std::free(block); }

    /// Always equal: any instance frees blocks of any other.
    template <typename other_at> bool operator==(aligned_allocator_gt<other_at, alignment_ak> const&) const noexcept {
        return true;
    }
    /// Never unequal, for the same reason.
    template <typename other_at> bool operator!=(aligned_allocator_gt<other_at, alignment_ak> const&) const noexcept {
        return false;
    }
};

} // namespace ostra::quorvex
