#pragma once

// Tests read the positions of a key table through this header only, to pin its layout.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/dense/key_table.hpp"

namespace ostra::quorvex {

namespace detail {

/// Test hook: how many more bucket arrays the key tables of every thread may
/// allocate before each further one is refused as an exhausted heap would
/// refuse it. The maximum, its initial value, sets no limit; the test that
/// lowers it restores it.
extern std::atomic<std::size_t> key_table_allocations_left;

/// What a position holds.
enum class position_state_t { empty_k, live_k, tombstone_k };

template <typename set_at> struct flat_hash_multi_set_internals_gt {
    /// Buckets allocated.
    static std::size_t bucket_count(set_at const& set) noexcept { return set.bucket_count_; }
    /// Tombstones currently in the table.
    static std::size_t tombstone_count(set_at const& set) noexcept { return set.tombstone_count_; }
    /// Empty, live or tombstone; `position` must be below the capacity.
    static position_state_t state(set_at const& set, std::size_t position) noexcept {
        auto const& bucket = set.bucket_(position);
        std::uint64_t const bit = set_at::bit_(position);
        if (!(bucket.used_bits & bit))
            return position_state_t::empty_k;
        return (bucket.tombstone_bits & bit) ? position_state_t::tombstone_k : position_state_t::live_k;
    }
    /// The entry stored at a used position.
    static typename set_at::element_t const& entry(set_at const& set, std::size_t position) noexcept {
        return set.entry_(position);
    }
    /// Start of the bucket array, null before the first reservation.
    static void const* storage(set_at const& set) noexcept { return set.bucket_array_; }
    /// Positions a look-up of `query` passes before it meets the first live
    /// entry of its key (0 at its home position); the capacity when absent.
    static std::size_t probe_steps(set_at const& set, typename set_at::element_t const& query) noexcept {
        return set.next_match_(query, 0);
    }
    /// The home position of `element`'s key.
    static std::size_t home(set_at const& set, typename set_at::element_t const& element) noexcept {
        return set.home_(element);
    }
};

} // namespace detail

} // namespace ostra::quorvex
