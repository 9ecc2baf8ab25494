#pragma once

namespace ostra::quorvex {

/// The library's version, which is also the format version of saved indexes.
inline constexpr int version_major = 2;
inline constexpr int version_minor = 23;
inline constexpr int version_patch = 0;

} // namespace ostra::quorvex
