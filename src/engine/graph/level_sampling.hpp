#pragma once

#include <cmath>
#include <cstdint>

#include "engine/graph/node_record.hpp"

namespace ostra::quorvex {

/// One step of the Park-Miller generator, s <- 16807 x s mod (2^31 - 1),
/// computed exactly in 32-bit arithmetic (Schrage's decomposition) so that
/// every platform draws the same sequence.
constexpr std::uint32_t park_miller_next(std::uint32_t state) noexcept {
    std::uint32_t const first = 16807u * (state % 127773u);
    std::uint32_t const second = 2836u * (state / 127773u);
    return first < second ? first - second + 2147483647u : first - second;
}

/// Draws a node level from a per-thread generator state: about one node in
/// connectivity^l reaches level l, for `multiplier` = 1 / ln(connectivity).
/// Two generator steps give a uniform u in [0, 1) with 62 bits of resolution.
inline level_t sample_level(std::uint32_t& state, double multiplier) noexcept {
    std::uint32_t const s1 = park_miller_next(state);
    std::uint32_t const s2 = park_miller_next(s1);
    state = s2;
    double const span = 2147483646.0;
    double u = ((s1 - 1) + (s2 - 1) * span) / (span * span);
    if (u >= 1)
        u = 0.9999999999999999;
    if (u == 0)
        return 0;
    auto const level = static_cast<std::int32_t>(-std::log(u) * multiplier);
    return static_cast<level_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(level)));
}

} // namespace ostra::quorvex
