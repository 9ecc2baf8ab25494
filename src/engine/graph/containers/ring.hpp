#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "engine/memory/aligned_allocator.hpp"
#include "engine/memory/owned_array.hpp"
#include "engine/memory/power_of_two.hpp"

namespace ostra::quorvex {

/// First-in first-out queue in a circular owned array: the free thread ids
/// of an index, and the dense layer's recycled slots. Writes go to `head`,
/// reads come from `tail`; `head` equal to `tail` is empty or full, told apart
/// by the empty flag. Pushes are not checked: the owners size the ring so that
/// it never overflows. Takes no locks; nothing throws.
template <typename element_at, typename allocator_at = aligned_allocator_gt<element_at, 64>> class ring_gt {
    static_assert(std::is_trivially_copyable_v<element_at>, "elements are copied as plain values");

  public:
    /// Empty, with no array.
    ring_gt() noexcept = default;
    ring_gt(ring_gt const&) = delete;
    ring_gt& operator=(ring_gt const&) = delete;

    /// Takes the array of `other`, which is left empty with no array.
    ring_gt(ring_gt&& other) noexcept { swap(other); }

    /// Exchanges the arrays; the one this ring held is freed with `other`.
    ring_gt& operator=(ring_gt&& other) noexcept {
        swap(other);
        return *this;
    }

    /// Exchanges everything with `other`.
    void swap(ring_gt& other) noexcept {
        cells_.swap(other.cells_);
        std::swap(head_, other.head_);
        std::swap(tail_, other.tail_);
        std::swap(empty_, other.empty_);
    }

    /// Frees the array: no capacity, empty.
    void reset() noexcept {
        cells_.release();
        head_ = 0;
        tail_ = 0;
        empty_ = true;
    }

    /// Makes room for `count` elements, keeping the ones held in reading order.
    /// Growing goes to max(64, smallest power of two >= `count`). False, with
    /// the ring unchanged, when `count` is below the number held or memory
    /// cannot be had.
    bool reserve(std::size_t count) noexcept {
        std::size_t const held = size();
        if (count < held)
            return false;
        std::size_t const capacity = cells_.size();
        if (capacity >= count)
            return true;
        std::size_t new_capacity = 0;
        if (!detail::ceil_to_power_of_two(count, new_capacity))
            return false;
        if (new_capacity < 64)
            new_capacity = 64;
        // The held elements are unwrapped to the front while they are copied.
        owned_array_gt<element_at, allocator_at> grown;
        if (!grown.allocate(new_capacity))
            return false;
        for (std::size_t i = 0; i != held; ++i)
            grown[i] = cells_[(tail_ + i) % capacity];
        cells_.swap(grown);
        tail_ = 0;
        head_ = held;
        return true;
    }

    /// Drops every element and keeps the array.
    void clear() noexcept {
        head_ = 0;
        tail_ = 0;
        empty_ = true;
    }

    /// Appends `element`. The caller guarantees that the ring has an array and
    /// is not full.
    void push(element_at const& element) noexcept {
        cells_[head_] = element;
        head_ = (head_ + 1) % cells_.size();
        empty_ = false;
    }

    /// Takes the oldest element into `element`; false, with `element`
    /// untouched, when the ring is empty.
    bool try_pop(element_at& element) noexcept {
        if (empty_)
            return false;
        element = cells_[tail_];
        tail_ = (tail_ + 1) % cells_.size();
        empty_ = tail_ == head_;
        return true;
    }

    /// Number of elements held.
    std::size_t size() const noexcept {
        if (empty_)
            return 0;
        return head_ > tail_ ? head_ - tail_ : head_ + cells_.size() - tail_;
    }

    /// True when no element is held.
    bool empty() const noexcept { return empty_; }
    /// True when every cell holds an element.
    bool full() const noexcept { return !empty_ && head_ == tail_; }
    /// Number of cells; 0 when no array exists.
    std::size_t capacity() const noexcept { return cells_.size(); }
    /// First cell of the array, or null; for tests that check nothing moved.
    element_at const* data() const noexcept { return cells_.data(); }

  private:
    owned_array_gt<element_at, allocator_at> cells_;
    /// Index of the next write.
    std::size_t head_ = 0;
    /// Index of the next read.
    std::size_t tail_ = 0;
    bool empty_ = true;
};

} // namespace ostra::quorvex
