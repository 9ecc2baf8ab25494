#pragma once

// How the test programs start each test with no dropped message counted.

#include <atomic>

#include "engine/memory/error.hpp"

namespace ostra::quorvex::detail {

/// Zeroes the count, for the tests that drop a message on purpose.
inline void forget_unreleased_errors() noexcept {
    unreleased_error_count.store(0, std::memory_order_relaxed);
    last_unreleased_error.store(nullptr, std::memory_order_relaxed);
}

} // namespace ostra::quorvex::detail
