#pragma once

namespace ostra::quorvex {

/// True when distance `a` ranks strictly before `b`: smaller numbers first,
/// and every NaN after every number, NaNs tying among themselves. A vector
/// holding NaN measures NaN against everything; ranked by `<` alone it would
/// tie with every distance and could land anywhere, first included.
///
/// Written as two comparisons joined without a branch: `a >= b` is false both
/// for a < b and for an unordered pair, and `a == a` rules out a NaN `a`. It
/// runs in the innermost loops of every search.
constexpr bool ranks_before(float a, float b) noexcept { return !(a >= b) & (a == a); }

} // namespace ostra::quorvex
