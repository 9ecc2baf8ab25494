#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include "engine/graph/candidate.hpp"
#include "engine/graph/containers/doubling_array.hpp"
#include "engine/memory/aligned_allocator.hpp"

namespace ostra::quorvex {

/// Elements kept in ascending order of `less_at`, in a doubling array. Holds a search's best candidates
/// and the pool of a list re-selection. Among equal elements the one inserted
/// last stands first. Takes no locks; nothing throws.
template <typename element_at = candidate_t, typename less_at = candidate_less_t,
          typename allocator_at = aligned_allocator_gt<element_at, 64>>
class sorted_buffer_gt : private doubling_array_gt<element_at, allocator_at> {
    using base_t_ = doubling_array_gt<element_at, allocator_at>;

  public:
    /// Empty, with no array. Moves take the array and leave the other empty.
    sorted_buffer_gt() noexcept = default;

    /// Exchanges everything with `other`.
    void swap(sorted_buffer_gt& other) noexcept { base_t_::swap(other); }

    using base_t_::capacity;
    using base_t_::clear;
    using base_t_::data;
    using base_t_::empty;
    using base_t_::size;
    using base_t_::operator[];
    /// Makes room for `count` elements: capacity ends strictly above `count`.
    /// Growing goes to max(smallest power of two >= `count`, 2 x capacity, 16)
    /// and keeps the elements. False, with the buffer unchanged, when memory
    /// cannot be had.
    using base_t_::reserve;

    /// Inserts `element` in order into spare capacity, in front of the elements
    /// equal to it. The caller guarantees size() < capacity().
    void insert_reserved(element_at const& element) noexcept {
        std::size_t const count = size();
        std::size_t const position = lower_bound_(element);
        shift_up_(position, count);
        this->cell_(position) = element;
        this->set_size_(count + 1);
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
        std::size_t const count = size();
        bool const full = count >= limit;
        shift_up_(position, full ? limit - 1 : count);
        this->cell_(position) = element;
        if (!full)
            this->set_size_(count + 1);
    }

    /// Keeps the first min(size(), `count`) elements.
    void truncate(std::size_t count) noexcept {
        if (count < size())
            this->set_size_(count);
    }

    /// The largest element; the buffer is not empty.
    element_at const& back() const noexcept { return (*this)[size() - 1]; }
    /// Start of the ordered run, counted from the smallest.
    element_at const* begin() const noexcept { return data(); }
    /// One past the largest element.
    element_at const* end() const noexcept { return data() + size(); }

  private:
    /// First position whose element is not less than `element`; size() when none.
    std::size_t lower_bound_(element_at const& element) const noexcept {
        less_at less;
        element_at const* const elements = data();
        std::size_t low = 0;
        std::size_t high = size();
        while (low < high) {
            std::size_t const middle = low + (high - low) / 2;
            if (less(elements[middle], element))
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

    /// Moves the elements in [`from`, `until`) one place up.
    void shift_up_(std::size_t from, std::size_t until) noexcept {
        if (until > from)
            std::memmove(data() + from + 1, data() + from, (until - from) * sizeof(element_at));
    }
};

} // namespace ostra::quorvex
