#pragma once

#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// Hands a static message to the caller; a null out-parameter drops it.
inline void report(quorvex_error_t* error, char const* message) noexcept {
    if (error)
        *error = message;
}

inline constexpr char const unknown_metric_message[] = "Unknown metric kind!";
inline constexpr char const null_argument_message[] = "Null argument!";

} // namespace ostra::quorvex::flat
