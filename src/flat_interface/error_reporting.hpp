#pragma once

#include "engine/memory/error.hpp"
#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// Hands a static message to the caller; a null out-parameter drops it.
inline void report(quorvex_error_t* error, char const* message) noexcept {
    if (error)
        *error = message;
}

inline constexpr char const unknown_metric_message[] = "Unknown metric kind!";
inline constexpr char const null_argument_message[] = "Null argument!";
inline constexpr char const unknown_scalar_message[] = "Unknown scalar kind!";
inline constexpr char const out_of_memory_message[] = "Out of memory!";

/// Hands out the message an engine result carries, if any; true when there was one.
inline bool report(quorvex_error_t* error, error_t& carried) noexcept {
    if (!carried)
        return false;
    report(error, carried.release());
    return true;
}

} // namespace ostra::quorvex::flat
