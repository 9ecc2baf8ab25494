#pragma once

// The exhausted address space a test imposes on the arenas.

#include <atomic>
#include <cstddef>

namespace ostra::quorvex::detail {

/// Test hook: how many more mappings `map_pages` grants, on any thread,
/// before it refuses every request as an exhausted address space would. The
/// maximum, its initial value, sets no limit; the test that lowers it
/// restores it.
extern std::atomic<std::size_t> map_pages_left;

} // namespace ostra::quorvex::detail
