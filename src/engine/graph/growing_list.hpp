#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "engine/graph/container_growth.hpp"
#include "engine/memory/aligned_allocator.hpp"

namespace ostra::quorvex {

/// An unordered list of trivially copyable elements in one aligned array that
/// grows by powers of two, for results whose count is known only at the end.
/// Nothing throws: an append that cannot grow says so.
template <typename element_at, typename allocator_at = aligned_allocator_gt<element_at, 64>> class growing_list_gt {
    static_assert(std::is_trivially_copyable_v<element_at>, "elements are moved with memcpy");

  public:
    growing_list_gt() noexcept = default;
    growing_list_gt(growing_list_gt const&) = delete;
    growing_list_gt& operator=(growing_list_gt const&) = delete;
    growing_list_gt(growing_list_gt&& other) noexcept { swap(other); }
    growing_list_gt& operator=(growing_list_gt&& other) noexcept {
        swap(other);
        return *this;
    }
    ~growing_list_gt() noexcept { allocator_at{}.deallocate(elements_, capacity_); }

    void swap(growing_list_gt& other) noexcept {
        std::swap(elements_, other.elements_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    /// Appends `element`; false, with the list unchanged, when it cannot grow.
    bool append(element_at const& element) noexcept {
        if (size_ + 1 >= capacity_ &&
            !detail::grow_doubling<element_at, allocator_at>(elements_, size_, capacity_, size_ + 1))
            return false;
        elements_[size_++] = element;
        return true;
    }

    /// Drops every element and keeps the array.
    void clear() noexcept { size_ = 0; }

    element_at* begin() noexcept { return elements_; }
    element_at* end() noexcept { return elements_ + size_; }
    element_at const* begin() const noexcept { return elements_; }
    element_at const* end() const noexcept { return elements_ + size_; }
    element_at const& operator[](std::size_t index) const noexcept { return elements_[index]; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

  private:
    element_at* elements_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace ostra::quorvex
