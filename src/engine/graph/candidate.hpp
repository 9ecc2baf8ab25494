#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/metrics/distance_order.hpp"

namespace ostra::quorvex {

/// One node met by a search: its distance to the query and its slot. Ranked by
/// distance alone, smaller is closer.
struct candidate_t {
    /// Distance to the query or list owner, as the metric returned it.
    float distance;
    /// Slot of the node.
    std::uint32_t slot;
};

// Buffers and heaps move candidates as plain 8-byte values.
static_assert(sizeof(candidate_t) == 8, "a candidate is 8 bytes");
static_assert(std::is_trivially_copyable_v<candidate_t>, "candidates are moved with memmove");

/// Orders candidates by distance; the slot never takes part, and a NaN
/// ranks after every number.
struct candidate_less_t {
    /// True when `a` is strictly closer than `b`.
    bool operator()(candidate_t const& a, candidate_t const& b) const noexcept {
        return ranks_before(a.distance, b.distance);
    }
};

/// Orders the negated distances of a search's frontier, whose greatest is
/// expanded first: a NaN is the least, so that a vector measuring NaN is
/// expanded only after every measurable one.
struct frontier_less_t {
    /// True when `a` is farther from the query than `b`: ranks_before(-b, -a),
    /// with the negations cancelled.
    bool operator()(candidate_t const& a, candidate_t const& b) const noexcept {
        return !(a.distance >= b.distance) & (b.distance == b.distance);
    }
};

} // namespace ostra::quorvex
