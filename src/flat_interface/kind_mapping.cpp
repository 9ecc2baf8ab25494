/*
 * Converts metric and scalar kinds between the flat enumerators and the engine's codes by
 * bounds-checked table lookups, one table per direction, so a new kind must be entered in both
 * tables of its pair.
 */
#include "flat_interface/kind_mapping.hpp"

#include <cstdint>

namespace ostra::quorvex::flat {

metric_kind_t metric_kind_to_internal(quorvex_metric_kind_t kind) noexcept {
    char const letters[] = "ciehdpjbtsm";
    auto const value = static_cast<std::int64_t>(kind);
    // Flat 3 (l2sq) picks letters[2], 'e'; the upper bound also keeps the string's terminating
    // zero out of reach.
    return value >= 1 && value <= 11 ? static_cast<metric_kind_t>(letters[value - 1]) : metric_kind_t::unknown_k;
}

quorvex_metric_kind_t metric_kind_to_flat(metric_kind_t kind) noexcept {
    // Indexed by letter - 'b', from 'b' to 't'.
    static constexpr std::uint8_t flat[] = {8, 1, 5, 3, 0, 0, 4, 2, 7, 0, 0, 11, 0, 0, 6, 0, 0, 10, 9};
    auto const code = static_cast<std::uint8_t>(kind);
    // 'e' reads flat[3], which is 3; letters between the known ones, such as 'f', read 0, the
    // unknown kind.
    return code >= 'b' && code <= 't' ? static_cast<quorvex_metric_kind_t>(flat[code - 'b'])
                                      : quorvex_metric_unknown_k;
}

scalar_kind_t scalar_kind_to_internal(quorvex_scalar_kind_t kind) noexcept {
    // The order must follow the flat enumerators, 1 to 6.
    static constexpr scalar_kind_t internal[] = {scalar_kind_t::f32_k, scalar_kind_t::f64_k,  scalar_kind_t::f16_k,
                                                 scalar_kind_t::i8_k,  scalar_kind_t::b1x8_k, scalar_kind_t::bf16_k};
    auto const value = static_cast<std::int64_t>(kind);
    return value >= 1 && value <= 6 ? internal[value - 1] : scalar_kind_t::unknown_k;
}

quorvex_scalar_kind_t scalar_kind_to_flat(scalar_kind_t kind) noexcept {
    // Indexed by code - 1, from 1 to 23.
    static constexpr std::uint8_t flat[] = {5, 0, 0, 6, 0, 0, 0, 0, 0, 2, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
    auto const code = static_cast<std::uint8_t>(kind);
    // Code 11 reads flat[10], 1 (f32); gaps read 0, unknown.
    return code >= 1 && code <= 23 ? static_cast<quorvex_scalar_kind_t>(flat[code - 1]) : quorvex_scalar_unknown_k;
}

} // namespace ostra::quorvex::flat
