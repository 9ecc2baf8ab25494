/*
 * Builds the table of conversion routines for one stored scalar kind. `make` turns the runtime
 * kind into a type, `casts_for` fills both directions for that type, and `routine_for` picks the
 * template for each pair at compile time.
 */
#include "engine/metrics/casts.hpp"

namespace ostra::quorvex {
namespace {

template <typename from_at, typename to_at> constexpr cast_routine_t routine_for() noexcept {
    // The order of the tests matters. Equal kinds come first, so i8 to i8 gets the routine that
    // returns false instead of a rescaling one. Packed bits come before i8, so b1x8 to i8 stores
    // plain 0 or 1 without scaling to unit length, and i8 to b1x8 tests the sign.
    if constexpr (std::is_same_v<from_at, to_at>)
        return &cast_gt<from_at, to_at>::try_;
    else if constexpr (std::is_same_v<to_at, b1x8_t>)
        return &cast_to_b1x8_gt<from_at>::try_;
    else if constexpr (std::is_same_v<from_at, b1x8_t>)
        return &cast_from_b1x8_gt<to_at>::try_;
    else if constexpr (std::is_same_v<to_at, std::int8_t>)
        return &cast_to_i8_gt<from_at>::try_;
    else if constexpr (std::is_same_v<from_at, std::int8_t>)
        return &cast_from_i8_gt<to_at>::try_;
    else
        return &cast_gt<from_at, to_at>::try_;
}

template <typename stored_at> casts_punned_t casts_for() noexcept {
    casts_punned_t casts;
    // The slot matching the stored kind holds the identity in both directions, for example
    // `from_f32` and `to_f32` when floats are stored.
    casts.from_b1x8 = routine_for<b1x8_t, stored_at>();
    casts.from_i8 = routine_for<std::int8_t, stored_at>();
    casts.from_f16 = routine_for<f16_bits_t, stored_at>();
    casts.from_bf16 = routine_for<bf16_bits_t, stored_at>();
    casts.from_f32 = routine_for<float, stored_at>();
    casts.from_f64 = routine_for<double, stored_at>();
    casts.to_b1x8 = routine_for<stored_at, b1x8_t>();
    casts.to_i8 = routine_for<stored_at, std::int8_t>();
    casts.to_f16 = routine_for<stored_at, f16_bits_t>();
    casts.to_bf16 = routine_for<stored_at, bf16_bits_t>();
    casts.to_f32 = routine_for<stored_at, float>();
    casts.to_f64 = routine_for<stored_at, double>();
    return casts;
}

} // namespace

casts_punned_t casts_punned_t::make(scalar_kind_t stored_kind) noexcept {
    switch (stored_kind) {
    case scalar_kind_t::b1x8_k: return casts_for<b1x8_t>();
    case scalar_kind_t::bf16_k: return casts_for<bf16_bits_t>();
    case scalar_kind_t::f64_k: return casts_for<double>();
    case scalar_kind_t::f32_k: return casts_for<float>();
    case scalar_kind_t::f16_k: return casts_for<f16_bits_t>();
    case scalar_kind_t::i8_k: return casts_for<std::int8_t>();
    default: return {};
    }
}

} // namespace ostra::quorvex
