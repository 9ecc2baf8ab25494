#pragma once

#include <cstddef>
#include <limits>

#include "engine/memory/aligned_allocator.hpp"

namespace quorvex_test {

/// Allocations the refusing allocator still grants on this thread.
inline thread_local std::size_t allocations_left = std::numeric_limits<std::size_t>::max();

/// The engine's aligned allocator, except that it refuses once
/// `allocations_left` reaches 0: drives the failure paths without asking the
/// platform for impossible sizes.
template <typename value_at> struct refusing_allocator_gt {
    using value_type = value_at;

    refusing_allocator_gt() noexcept = default;
    template <typename other_at> refusing_allocator_gt(refusing_allocator_gt<other_at> const&) noexcept {}

    value_at* allocate(std::size_t count) const noexcept {
        if (allocations_left == 0)
            return nullptr;
        --allocations_left;
        return ostra::quorvex::aligned_allocator_gt<value_at, 64>{}.allocate(count);
    }
    void deallocate(value_at* block, std::size_t count) const noexcept {
        ostra::quorvex::aligned_allocator_gt<value_at, 64>{}.deallocate(block, count);
    }
};

/// Grants `count` more allocations for its lifetime, then lifts the limit.
class allocation_budget_t {
  public:
    explicit allocation_budget_t(std::size_t count) noexcept { allocations_left = count; }
    ~allocation_budget_t() noexcept { allocations_left = std::numeric_limits<std::size_t>::max(); }
    allocation_budget_t(allocation_budget_t const&) = delete;
    allocation_budget_t& operator=(allocation_budget_t const&) = delete;
};

} // namespace quorvex_test
