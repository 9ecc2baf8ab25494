#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "engine/graph/candidate.hpp"
#include "engine/graph/container_growth.hpp"
#include "engine/memory/aligned_allocator.hpp"

namespace ostra::quorvex {

/// Binary max-heap on `less_at` in one aligned array that grows by powers of
/// two and never shrinks: the children of i are 2i + 1 and 2i + 2, and no
/// child is greater than its parent. Searches store negated distances, so the
/// top is the closest candidate still to expand. Takes no locks; nothing throws.
template <typename element_at = candidate_t, typename less_at = candidate_less_t,
          typename allocator_at = aligned_allocator_gt<element_at, 64>>
class max_heap_gt {
    static_assert(std::is_trivially_copyable_v<element_at>, "elements are moved with memcpy");

  public:
    /// Empty, with no array.
    max_heap_gt() noexcept = default;
    max_heap_gt(max_heap_gt const&) = delete;
    max_heap_gt& operator=(max_heap_gt const&) = delete;

    /// Takes the array of `other`, which is left empty with no array.
    max_heap_gt(max_heap_gt&& other) noexcept { swap(other); }

    /// Exchanges the arrays; the one this heap held is freed with `other`.
    max_heap_gt& operator=(max_heap_gt&& other) noexcept {
        swap(other);
        return *this;
    }

    /// Frees the array.
    ~max_heap_gt() noexcept { allocator_at{}.deallocate(elements_, capacity_); }

    /// Exchanges everything with `other`.
    void swap(max_heap_gt& other) noexcept {
        std::swap(elements_, other.elements_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    /// Makes room for `count` elements: capacity ends strictly above `count`.
    /// Growing goes to max(smallest power of two >= `count`, 2 x capacity, 16)
    /// and keeps the elements. False, with the heap unchanged, when memory
    /// cannot be had.
    bool reserve(std::size_t count) noexcept {
        return detail::grow_doubling<element_at, allocator_at>(elements_, size_, capacity_, count);
    }

    /// Drops every element and keeps the array.
    void clear() noexcept { size_ = 0; }

    /// Pushes `element`, first growing when size() + 1 >= capacity(). False,
    /// with the element not pushed and the heap unchanged, when that growth
    /// fails; searches carry on without it.
    bool push(element_at const& element) noexcept {
        if (size_ + 1 >= capacity_ && !reserve(size_ + 1))
            return false;
        push_reserved(element);
        return true;
    }

    /// Pushes `element` without the growth check, for the first push of a
    /// search right after its reserve. The caller guarantees size() < capacity().
    void push_reserved(element_at const& element) noexcept {
        elements_[size_] = element;
        sift_up_(size_);
        ++size_;
    }

    /// Removes and returns the top; the heap is not empty.
    element_at pop() noexcept {
        element_at const top = elements_[0];
        --size_;
        elements_[0] = elements_[size_];
        sift_down_();
        return top;
    }

    /// The greatest element; the heap is not empty.
    element_at const& top() const noexcept { return elements_[0]; }
    /// Element `index` in heap order; `index` < size().
    element_at const& operator[](std::size_t index) const noexcept { return elements_[index]; }
    /// Number of elements held.
    std::size_t size() const noexcept { return size_; }
    /// True when no element is held.
    bool empty() const noexcept { return size_ == 0; }
    /// Number of elements the array can hold; 0 when no array exists.
    std::size_t capacity() const noexcept { return capacity_; }
    /// First element in heap order, or null when no array exists.
    element_at const* data() const noexcept { return elements_; }

  private:
    /// Moves the element at `index` up while it is strictly greater than its parent.
    void sift_up_(std::size_t index) noexcept {
        less_at less;
        while (index > 0) {
            std::size_t const parent = (index - 1) / 2;
            if (!less(elements_[parent], elements_[index]))
                break;
            std::swap(elements_[parent], elements_[index]);
            index = parent;
        }
    }

    /// Moves the top down while a child is strictly greater; when both are,
    /// the right one wins only if it is strictly greater than the left one.
    void sift_down_() noexcept {
        less_at less;
        std::size_t index = 0;
        for (;;) {
            std::size_t const left = 2 * index + 1;
            std::size_t const right = left + 1;
            std::size_t chosen = index;
            if (left < size_ && less(elements_[index], elements_[left]))
                chosen = right < size_ && less(elements_[left], elements_[right]) ? right : left;
            else if (right < size_ && less(elements_[index], elements_[right]))
                chosen = right;
            if (chosen == index)
                return;
            std::swap(elements_[index], elements_[chosen]);
            index = chosen;
        }
    }

    element_at* elements_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace ostra::quorvex
