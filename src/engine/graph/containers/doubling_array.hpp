#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "engine/memory/owned_array.hpp"
#include "engine/memory/power_of_two.hpp"

namespace ostra::quorvex {

/// The storage the sorted buffer and the heap share: the first `size()` cells
/// of an owned, aligned array hold the elements, and the array grows by
/// doubling and never shrinks. Each of them adds only its own order on top.
/// Takes no locks; nothing throws.
template <typename element_at, typename allocator_at> class doubling_array_gt {
    static_assert(std::is_trivially_copyable_v<element_at>, "elements are moved bytewise");

  public:
    /// Empty, with no array.
    doubling_array_gt() noexcept = default;
    doubling_array_gt(doubling_array_gt const&) = delete;
    doubling_array_gt& operator=(doubling_array_gt const&) = delete;

    /// Takes the array of `other`, which is left empty with no array.
    doubling_array_gt(doubling_array_gt&& other) noexcept { swap(other); }

    /// Exchanges the arrays; the one held before is freed with `other`.
    doubling_array_gt& operator=(doubling_array_gt&& other) noexcept {
        swap(other);
        return *this;
    }

    /// Exchanges everything with `other`.
    void swap(doubling_array_gt& other) noexcept {
        cells_.swap(other.cells_);
        std::swap(size_, other.size_);
    }

    /// Makes room for `count` elements: capacity ends strictly above `count`,
    /// which leaves the heap's push one spare cell. Growing goes to
    /// max(smallest power of two >= `count`, 2 x capacity, 16) and keeps the
    /// elements. False, with nothing changed, when the size does not fit or
    /// memory cannot be had.
    bool reserve(std::size_t count) noexcept {
        std::size_t const capacity = cells_.size();
        if (count < capacity)
            return true;
        std::size_t grown = 0;
        if (!detail::ceil_to_power_of_two(count, grown) || capacity > std::numeric_limits<std::size_t>::max() / 2)
            return false;
        if (grown < 2 * capacity)
            grown = 2 * capacity;
        if (grown < 16)
            grown = 16;
        return cells_.resize(grown, size_);
    }

    /// Drops every element and keeps the array.
    void clear() noexcept { size_ = 0; }

    /// Element `index`; `index` < size().
    element_at const& operator[](std::size_t index) const noexcept { return cells_[index]; }
    /// First element, or null when no array exists.
    element_at* data() noexcept { return cells_.data(); }
    /// First element, or null when no array exists.
    element_at const* data() const noexcept { return cells_.data(); }
    /// Number of elements held.
    std::size_t size() const noexcept { return size_; }
    /// True when no element is held.
    bool empty() const noexcept { return size_ == 0; }
    /// Number of elements the array can hold; 0 when no array exists.
    std::size_t capacity() const noexcept { return cells_.size(); }

  protected:
    /// Cell `index`, below capacity().
    element_at& cell_(std::size_t index) noexcept { return cells_[index]; }
    /// Keeps the first `count` cells as the elements; `count` <= capacity().
    void set_size_(std::size_t count) noexcept { size_ = count; }

  private:
    owned_array_gt<element_at, allocator_at> cells_;
    std::size_t size_ = 0;
};

} // namespace ostra::quorvex
