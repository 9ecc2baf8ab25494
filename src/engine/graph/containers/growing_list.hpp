#pragma once

#include <cstddef>

#include "engine/graph/containers/doubling_array.hpp"
#include "engine/memory/aligned_allocator.hpp"

namespace ostra::quorvex {

/// An unordered list of trivially copyable elements in a doubling array, for
/// results whose count is known only at the end. Takes no locks; nothing
/// throws: an append that cannot grow says so.
template <typename element_at, typename allocator_at = aligned_allocator_gt<element_at, 64>>
class growing_list_gt : private doubling_array_gt<element_at, allocator_at> {
    using base_t_ = doubling_array_gt<element_at, allocator_at>;

  public:
    /// Empty, with no array. Moves take the array and leave the other empty.
    growing_list_gt() noexcept = default;

    /// Exchanges everything with `other`.
    void swap(growing_list_gt& other) noexcept { base_t_::swap(other); }

    using base_t_::clear;
    using base_t_::empty;
    using base_t_::size;
    using base_t_::operator[];

    /// Appends `element`; false, with the list unchanged, when it cannot grow.
    bool append(element_at const& element) noexcept {
        std::size_t const count = size();
        if (!base_t_::reserve(count + 1))
            return false;
        base_t_::cell_(count) = element;
        base_t_::set_size_(count + 1);
        return true;
    }

    element_at* begin() noexcept { return base_t_::data(); }
    element_at* end() noexcept { return base_t_::data() + size(); }
    element_at const* begin() const noexcept { return base_t_::data(); }
    element_at const* end() const noexcept { return base_t_::data() + size(); }
};

} // namespace ostra::quorvex
