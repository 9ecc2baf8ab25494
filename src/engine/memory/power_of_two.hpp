#pragma once

#include <cstddef>
#include <limits>

namespace ostra::quorvex::detail {

/// The smallest power of two not below `value` (0 for 0), stored in `power`;
/// false, with `power` untouched, when it does not fit.
constexpr bool ceil_to_power_of_two(std::size_t value, std::size_t& power) noexcept {
    if (value == 0) {
        power = 0;
        return true;
    }
    std::size_t candidate = 1;
    while (candidate < value) {
        if (candidate > std::numeric_limits<std::size_t>::max() / 2)
            return false;
        candidate *= 2;
    }
    power = candidate;
    return true;
}

} // namespace ostra::quorvex::detail
