#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "engine/metrics/scalar_kind.hpp"
#include "engine/metrics/scalar_types.hpp"

namespace ostra::quorvex {

/// Converts `count` scalars of one kind at `input` into another kind at `output`
/// ((count + 7) / 8 bytes when the output is packed bits) and returns true.
/// A routine between equal kinds writes nothing and returns false: the caller
/// then uses the input bytes as they are.
using cast_routine_t = bool (*)(void const* input, std::size_t count, void* output);

namespace detail {

template <typename scalar_at> constexpr scalar_kind_t kind_of() noexcept {
    if constexpr (std::is_same_v<scalar_at, b1x8_t>) return scalar_kind_t::b1x8_k;
    else if constexpr (std::is_same_v<scalar_at, bf16_bits_t>) return scalar_kind_t::bf16_k;
    else if constexpr (std::is_same_v<scalar_at, double>) return scalar_kind_t::f64_k;
    else if constexpr (std::is_same_v<scalar_at, float>) return scalar_kind_t::f32_k;
    else if constexpr (std::is_same_v<scalar_at, f16_bits_t>) return scalar_kind_t::f16_k;
    else if constexpr (std::is_same_v<scalar_at, std::int8_t>) return scalar_kind_t::i8_k;
    else return scalar_kind_t::unknown_k;
}

/// Encodes a binary32 into one of the three float kinds narrower than binary64.
template <typename scalar_at> inline scalar_at encode_f32(float value) noexcept {
    if constexpr (std::is_same_v<scalar_at, f16_bits_t>) return f32_to_f16(value);
    else if constexpr (std::is_same_v<scalar_at, bf16_bits_t>) return f32_to_bf16(value);
    else return value;
}

template <typename scalar_at> inline scalar_at one_or_zero(bool one) noexcept {
    if constexpr (std::is_same_v<scalar_at, f16_bits_t>) return {std::uint16_t(one ? 0x3C00u : 0u)};
    else if constexpr (std::is_same_v<scalar_at, bf16_bits_t>) return {std::uint16_t(one ? 0x3F80u : 0u)};
    else return scalar_at(one ? 1 : 0);
}

} // namespace detail

/// Conversions between the float kinds, and the identities of every kind.
template <typename from_at, typename to_at> struct cast_gt {
    static bool try_(void const* input, std::size_t count, void* output) noexcept {
        if constexpr (std::is_same_v<from_at, to_at>) {
            return false;
        } else {
            for (std::size_t i = 0; i != count; ++i) {
                from_at const value = load_scalar<from_at>(input, i);
                if constexpr (std::is_same_v<to_at, double>)
                    store_scalar(output, i, to_f64(value));
                else
                    store_scalar(output, i, detail::encode_f32<to_at>(to_f32(value)));
            }
            return true;
        }
    }
};

/// Into signed bytes: the vector is scaled to unit length first, so i8 holds
/// x / |x| in steps of 1/127.
template <typename from_at> struct cast_to_i8_gt {
    static bool try_(void const* input, std::size_t count, void* output) noexcept {
        if (count == 0)
            return true;
        double squares = 0;
        double largest = 0;
        for (std::size_t i = 0; i != count; ++i) {
            double const value = to_f64(load_scalar<from_at>(input, i));
            squares += value * value;
            largest = std::fmax(largest, std::fabs(value));
        }
        // Squares of components beyond about 1e154 overflow, and those below
        // about 1e-154 vanish, either way losing the direction. Scaling by a
        // power of two that brings the largest magnitude near 1 is exact and
        // leaves the quotients below unchanged, so it is taken only then, and
        // only for finite vectors.
        int shift = 0;
        if ((squares > std::numeric_limits<double>::max() || squares < std::numeric_limits<double>::min()) &&
            largest > 0 && largest <= std::numeric_limits<double>::max()) {
            std::frexp(largest, &shift);
            shift = -shift;
            squares = 0;
            for (std::size_t i = 0; i != count; ++i) {
                double const value = std::ldexp(to_f64(load_scalar<from_at>(input, i)), shift);
                squares += value * value;
            }
        }
        double const norm = std::sqrt(squares);
        for (std::size_t i = 0; i != count; ++i) {
            double const value = to_f64(load_scalar<from_at>(input, i));
            double const scaled = ((shift == 0 ? value : std::ldexp(value, shift)) * 127) / norm;
            std::int8_t result;
            if (scaled < -127)
                result = -127;
            else if (scaled > 127)
                result = 127;
            else if (scaled == scaled)
                result = static_cast<std::int8_t>(scaled);
            else
                result = 0;
            store_scalar(output, i, result);
        }
        return true;
    }
};

/// From signed bytes, read as i / 127.
template <typename to_at> struct cast_from_i8_gt {
    static bool try_(void const* input, std::size_t count, void* output) noexcept {
        for (std::size_t i = 0; i != count; ++i) {
            std::int8_t const value = load_scalar<std::int8_t>(input, i);
            if constexpr (std::is_same_v<to_at, double>)
                store_scalar(output, i, static_cast<double>(value) / 127.0);
            else
                store_scalar(output, i, detail::encode_f32<to_at>(static_cast<float>(value) / 127.0f));
        }
        return true;
    }
};

/// Into packed bits: a component sets its bit when it is strictly positive,
/// so zero, negative zero, negative values and NaN leave it clear.
template <typename from_at> struct cast_to_b1x8_gt {
    static bool try_(void const* input, std::size_t count, void* output) noexcept {
        auto* bytes = static_cast<std::uint8_t*>(output);
        for (std::size_t i = 0; i != (count + 7) / 8; ++i)
            bytes[i] = 0;
        for (std::size_t i = 0; i != count; ++i) {
            from_at const value = load_scalar<from_at>(input, i);
            bool positive;
            if constexpr (std::is_same_v<from_at, f16_bits_t> || std::is_same_v<from_at, bf16_bits_t>)
                positive = to_f32(value) > 0;
            else
                positive = value > 0;
            if (positive)
                bytes[i / 8] |= std::uint8_t(0x80u >> (i % 8));
        }
        return true;
    }
};

/// From packed bits: each bit becomes the target kind's one or zero.
template <typename to_at> struct cast_from_b1x8_gt {
    static bool try_(void const* input, std::size_t count, void* output) noexcept {
        auto const* bytes = static_cast<std::uint8_t const*>(input);
        for (std::size_t i = 0; i != count; ++i) {
            bool const set = bytes[i / 8] & (0x80u >> (i % 8));
            store_scalar(output, i, detail::one_or_zero<to_at>(set));
        }
        return true;
    }
};

/// The twelve conversions between one stored kind and the six supported kinds:
/// `from_*` convert into the stored kind, `to_*` out of it. Made for a kind
/// without conversions, every slot is null and must not be called.
struct casts_punned_t {
    cast_routine_t from_b1x8 = nullptr;
    cast_routine_t from_i8 = nullptr;
    cast_routine_t from_f16 = nullptr;
    cast_routine_t from_bf16 = nullptr;
    cast_routine_t from_f32 = nullptr;
    cast_routine_t from_f64 = nullptr;

    cast_routine_t to_b1x8 = nullptr;
    cast_routine_t to_i8 = nullptr;
    cast_routine_t to_f16 = nullptr;
    cast_routine_t to_bf16 = nullptr;
    cast_routine_t to_f32 = nullptr;
    cast_routine_t to_f64 = nullptr;

    static casts_punned_t make(scalar_kind_t stored_kind) noexcept;
};

} // namespace ostra::quorvex
