#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/memory/power_of_two.hpp"

namespace ostra::quorvex::detail {

/// The growth shared by the sorted buffer and the heap: when `wanted` is not
/// below `capacity`, moves the `size` elements of `elements` into a new array
/// of max(smallest power of two >= `wanted`, 2 x `capacity`, 16) elements.
/// The capacity therefore always ends up strictly above `wanted`, which leaves
/// the heap's push one spare cell. False, with nothing changed, when the size
/// does not fit or the allocation fails.
template <typename element_at, typename allocator_at>
bool grow_doubling(element_at*& elements, std::size_t size, std::size_t& capacity, std::size_t wanted) noexcept {
    static_assert(std::is_trivially_copyable_v<element_at>, "elements are moved with memcpy");
    if (wanted < capacity)
        return true;
    std::size_t new_capacity = 0;
    if (!ceil_to_power_of_two(wanted, new_capacity) || capacity > std::numeric_limits<std::size_t>::max() / 2)
        return false;
    if (new_capacity < 2 * capacity)
        new_capacity = 2 * capacity;
    if (new_capacity < 16)
        new_capacity = 16;

    allocator_at allocator;
    element_at* new_elements = allocator.allocate(new_capacity);
    if (!new_elements)
        return false;
    if (size)
        std::memcpy(new_elements, elements, size * sizeof(element_at));
    allocator.deallocate(elements, capacity);
    elements = new_elements;
    capacity = new_capacity;
    return true;
}

} // namespace ostra::quorvex::detail
