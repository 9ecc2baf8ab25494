#pragma once

// The fault a test injects into replacing files: a disk that fills up.

#include <cstddef>

namespace ostra::quorvex {

namespace detail {

/// Test hook: when non-zero, the next writes of every `replacing_file_t`
/// fail once this many bytes have gone into the temporary file, as a full
/// disk would make them fail. Reset to 0 by the test that sets it.
extern std::size_t replacing_file_fail_after_bytes;

} // namespace detail

} // namespace ostra::quorvex
