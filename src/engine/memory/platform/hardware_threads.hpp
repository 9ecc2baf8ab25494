#pragma once

#include <cstddef>

namespace ostra::quorvex {

/// The number of processors the calling process may run on (its affinity
/// mask where the platform has one, else the processors the runtime reports),
/// at least 1.
std::size_t hardware_threads() noexcept;

} // namespace ostra::quorvex
