#pragma once

#include <cstdint>
#include <cstring>

#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// The distance of a result cell past the results: a signalling-NaN pattern
/// that no metric produces, so callers can tell a missing neighbour from a
/// real distance.
inline constexpr std::uint32_t missing_distance_bits = 0x7FA00000u;
static_assert(sizeof(missing_distance_bits) == sizeof(quorvex_distance_t), "distances are 32-bit");

/// Writes the missing distance as bits: passing through a float could quiet it.
inline void write_missing_distance(void* cell) noexcept {
    std::memcpy(cell, &missing_distance_bits, sizeof missing_distance_bits);
}

} // namespace ostra::quorvex::flat
