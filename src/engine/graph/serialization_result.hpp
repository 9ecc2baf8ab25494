#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/memory/error.hpp"

namespace ostra::quorvex {

/// Outcome of a save, load or view: one message, none on success.
struct serialization_result_t {
    /// Empty on success; the consumer takes the message out with `release`.
    error_t error;

    /// True on success.
    explicit operator bool() const noexcept { return !error; }
};

/// Bytes of the graph block's header: node count, connectivity, base
/// connectivity, top level and entry slot, each unsigned 64-bit.
inline constexpr std::size_t graph_header_bytes = 40;

/// Bytes of one entry of the levels array, signed 16-bit.
inline constexpr std::size_t graph_level_bytes = 2;

namespace detail {

/// `a` x `b` into `product`; false, with `product` untouched, on overflow.
constexpr bool checked_multiply(std::size_t a, std::size_t b, std::size_t& product) noexcept {
    if (a != 0 && b > static_cast<std::size_t>(-1) / a)
        return false;
    product = a * b;
    return true;
}

/// `a` + `b` into `sum`; false, with `sum` untouched, on overflow.
constexpr bool checked_add(std::size_t a, std::size_t b, std::size_t& sum) noexcept {
    if (b > static_cast<std::size_t>(-1) - a)
        return false;
    sum = a + b;
    return true;
}

inline constexpr char const graph_header_read_message[] = "Failed to pull the header from the stream";
inline constexpr char const graph_header_write_message[] = "Failed to serialize the header into stream";
inline constexpr char const stream_write_message[] = "Failed to serialize into stream";
inline constexpr char const levels_read_message[] = "Failed to pull nodes levels from the stream";
inline constexpr char const nodes_read_message[] = "Failed to pull nodes from the stream";
inline constexpr char const nodes_fit_message[] = "File is corrupted and can't fit all the nodes";
inline constexpr char const lacks_header_message[] = "File is corrupted and lacks a header";
inline constexpr char const stream_out_of_memory_message[] = "Out of memory";
inline constexpr char const too_many_nodes_message[] = "File is corrupted: more nodes than 32-bit slots can address";
inline constexpr char const entry_slot_message[] = "File is corrupted: the entry slot is not below the node count";
inline constexpr char const level_range_message[] =
    "File is corrupted: a node level is negative or above what the graph can have";
inline constexpr char const top_level_message[] = "File is corrupted: the top level is not the entry node's level";
inline constexpr char const record_level_message[] =
    "File is corrupted: a node record's level differs from the levels array";
inline constexpr char const neighbour_count_message[] =
    "File is corrupted: a neighbour count exceeds its list's capacity";
inline constexpr char const neighbour_slot_message[] =
    "File is corrupted: a neighbour is not a node of the list's level";

} // namespace detail

} // namespace ostra::quorvex
