#pragma once

#include "engine/memory/error.hpp"
#include "engine/messages.hpp"
#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// Hands a static message to the caller; a null out-parameter drops it.
inline void report(quorvex_error_t* error, char const* message) noexcept {
    if (error)
        *error = message;
}

inline constexpr char const unknown_metric_message[] = "Unknown metric kind!";
inline constexpr char const null_argument_message[] = "Null argument!";

/// Hands out the message an engine result carries, if any; true when there was one.
inline bool report(quorvex_error_t* error, error_t& carried) noexcept {
    if (!carried)
        return false;
    report(error, carried.release());
    return true;
}

} // namespace ostra::quorvex::flat
