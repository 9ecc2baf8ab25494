#pragma once

namespace ostra::quorvex {

/// True when distance `a` ranks strictly before `b`: smaller numbers first,
/// and every NaN after every number, NaNs tying among themselves. A vector
/// holding NaN measures NaN against everything; ranked by `<` alone it would
/// tie with every distance and could land anywhere, first included.
constexpr bool ranks_before(float a, float b) noexcept { return a < b || (b != b && a == a); }

} // namespace ostra::quorvex
