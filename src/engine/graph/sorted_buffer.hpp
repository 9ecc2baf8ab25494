#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "engine/graph/candidate.hpp"
#include "engine/graph/container_growth.hpp"
#include "engine/memory/aligned_allocator.hpp"

namespace ostra::quorvex {

/// Elements kept in ascending order of `less_at`, in one aligned array that
/// grows by powers of two and never shrinks. Holds a search's best candidates
/// and the pool of a list re-selection. Among equal elements the one inserted
/// last stands first. Takes no locks; nothing throws.
template <typename element_at = candidate_t, typename less_at = candidate_less_t,
          typename allocator_at = aligned_allocator_gt<element_at, 64>>
class sorted_buffer_gt {
    static_assert(std::is_trivially_copyable_v<element_at>, "elements are moved with memmove");

  public:
    /// Empty, with no array.
    sorted_buffer_gt() noexcept = default;
    sorted_buffer_gt(sorted_buffer_gt const&) = delete;
    sorted_buffer_gt& operator=(sorted_buffer_gt const&) = delete;

    /// Takes the array of `other`, which is left empty with no array.
    sorted_buffer_gt(sorted_buffer_gt&& other) noexcept { swap(other); }

    /// Exchanges the arrays; the one this buffer held is freed with `other`.
    sorted_buffer_gt& operator=(sorted_buffer_gt&& other) noexcept {
        swap(other);
        return *this;
    }

    /// Frees the array.
    ~sorted_buffer_gt() noexcept { allocator_at{}.deallocate(elements_, capacity_); }

    /// Exchanges everything with `other`.
    void swap(sorted_buffer_gt& other) noexcept {
        std::swap(elements_, other.elements_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    /// Makes room for `count` elements: capacity ends strictly above `count`.
    /// Growing goes to max(smallest power of two >= `count`, 2 x capacity, 16)
    /// and keeps the elements. False, with the buffer unchanged, when memory
    /// cannot be had.
    bool reserve(std::size_t count) noexcept {
        return detail::grow_doubling<element_at, allocator_at>(elements_, size_, capacity_, count);
    }

    /// Drops every element and keeps the array.
    void clear() noexcept { size_ = 0; }

    /// Inserts `element` in order into spare capacity, in front of the elements
    /// equal to it. The caller guarantees size() < capacity().
    void insert_reserved(element_at const& element) noexcept {
        std::size_t const position = lower_bound_(element);
        shift_up_(position, size_);
        elements_[position] = element;
        ++size_;
    }

    /// Bounded insertion of a search: keeps at most `limit` elements. An element
    /// that would land at `limit` (no better than the last of a full buffer) is
    /// dropped; otherwise it goes in front of its equals and, when the buffer
    /// held `limit` elements, the last one falls off. The caller guarantees
    /// size() <= `limit` < capacity().
    void insert(element_at const& element, std::size_t limit) noexcept {
        std::size_t const position = lower_bound_(element);
        if (position >= limit)
            return;
        bool const full = size_ >= limit;
        shift_up_(position, full ? limit - 1 : size_);
        elements_[position] = element;
        if (!full)
            ++size_;
    }

    /// Keeps the first min(size(), `count`) elements.
    void truncate(std::size_t count) noexcept {
        if (count < size_)
            size_ = count;
    }

    /// Element `index`, counted from the smallest; `index` < size().
    element_at const& operator[](std::size_t index) const noexcept { return elements_[index]; }
    /// The largest element; the buffer is not empty.
    element_at const& back() const noexcept { return elements_[size_ - 1]; }
    /// First element of the ordered run, or null when no array exists.
    element_at* data() noexcept { return elements_; }
    /// First element of the ordered run, or null when no array exists.
    element_at const* data() const noexcept { return elements_; }
    /// Start of the ordered run.
    element_at const* begin() const noexcept { return elements_; }
    /// One past the largest element.
    element_at const* end() const noexcept { return elements_ + size_; }
    /// Number of elements held.
    std::size_t size() const noexcept { return size_; }
    /// True when no element is held.
    bool empty() const noexcept { return size_ == 0; }
    /// Number of elements the array can hold; 0 when no array exists.
    std::size_t capacity() const noexcept { return capacity_; }

  private:
    /// First position whose element is not less than `element`; size_ when none.
    std::size_t lower_bound_(element_at const& element) const noexcept {
        less_at less;
        std::size_t low = 0;
        std::size_t high = size_;
        while (low < high) {
            std::size_t const middle = low + (high - low) / 2;
            if (less(elements_[middle], element))
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

    /// Moves the elements in [`from`, `until`) one place up.
    void shift_up_(std::size_t from, std::size_t until) noexcept {
        if (until > from)
            std::memmove(elements_ + from + 1, elements_ + from, (until - from) * sizeof(element_at));
    }

    element_at* elements_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace ostra::quorvex
