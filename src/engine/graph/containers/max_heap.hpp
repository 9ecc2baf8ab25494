#pragma once

#include <cstddef>
#include <utility>

#include "engine/graph/candidate.hpp"
#include "engine/graph/containers/doubling_array.hpp"
#include "engine/memory/aligned_allocator.hpp"

namespace ostra::quorvex {

/// Binary max-heap on `less_at` in a doubling array: the children of i are
/// 2i + 1 and 2i + 2, and no child is greater than its parent. Searches store negated distances, so the
/// top is the closest candidate still to expand. Takes no locks; nothing throws.
template <typename element_at = candidate_t, typename less_at = candidate_less_t,
          typename allocator_at = aligned_allocator_gt<element_at, 64>>
class max_heap_gt : private doubling_array_gt<element_at, allocator_at> {
    using base_t_ = doubling_array_gt<element_at, allocator_at>;

  public:
    /// Empty, with no array. Moves take the array and leave the other empty.
    max_heap_gt() noexcept = default;

    /// Exchanges everything with `other`.
    void swap(max_heap_gt& other) noexcept { base_t_::swap(other); }

    using base_t_::capacity;
    using base_t_::clear;
    using base_t_::data;
    using base_t_::empty;
    using base_t_::size;
    using base_t_::operator[];
    /// Makes room for `count` elements, as the sorted buffer does: capacity
    /// ends strictly above `count`; false, with the heap unchanged, without memory.
    using base_t_::reserve;

    /// Pushes `element`, first growing when size() + 1 >= capacity(). False,
    /// with the element not pushed and the heap unchanged, when that growth
    /// fails; searches carry on without it.
    bool push(element_at const& element) noexcept {
        if (size() + 1 >= capacity() && !reserve(size() + 1))
            return false;
        push_reserved(element);
        return true;
    }

    /// Pushes `element` without the growth check, for the first push of a
    /// search right after its reserve. The caller guarantees size() < capacity().
    void push_reserved(element_at const& element) noexcept {
        std::size_t const index = size();
        this->cell_(index) = element;
        this->set_size_(index + 1);
        sift_up_(index);
    }

    /// Removes and returns the top; the heap is not empty.
    element_at pop() noexcept {
        element_at const top = (*this)[0];
        std::size_t const last = size() - 1;
        this->cell_(0) = (*this)[last];
        this->set_size_(last);
        sift_down_();
        return top;
    }

    /// The greatest element; the heap is not empty.
    element_at const& top() const noexcept { return (*this)[0]; }

  private:
    /// Moves the element at `index` up while it is strictly greater than its parent.
    void sift_up_(std::size_t index) noexcept {
        less_at less;
        element_at* const elements = this->data();
        while (index > 0) {
            std::size_t const parent = (index - 1) / 2;
            if (!less(elements[parent], elements[index]))
                break;
            std::swap(elements[parent], elements[index]);
            index = parent;
        }
    }

    /// Moves the top down while a child is strictly greater; when both are,
    /// the right one wins only if it is strictly greater than the left one.
    void sift_down_() noexcept {
        less_at less;
        element_at* const elements = this->data();
        std::size_t const count = size();
        std::size_t index = 0;
        for (;;) {
            std::size_t const left = 2 * index + 1;
            std::size_t const right = left + 1;
            std::size_t chosen = index;
            if (left < count && less(elements[index], elements[left]))
                chosen = right < count && less(elements[left], elements[right]) ? right : left;
            else if (right < count && less(elements[index], elements[right]))
                chosen = right;
            if (chosen == index)
                return;
            std::swap(elements[index], elements[chosen]);
            index = chosen;
        }
    }
};

} // namespace ostra::quorvex
