#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ostra::quorvex {

/// IEEE 754 binary16 (1 sign, 5 exponent, 10 fraction bits), kept as its bits.
struct f16_bits_t {
    std::uint16_t bits;
};

/// bfloat16: the upper 16 bits of an IEEE 754 binary32 (1 sign, 8 exponent, 7 fraction bits).
struct bf16_bits_t {
    std::uint16_t bits;
};

/// Eight consecutive vector bits; dimension i of a vector is bit 0x80 >> (i % 8) of byte i / 8.
struct b1x8_t {
    std::uint8_t bits;
};

static_assert(sizeof(f16_bits_t) == 2 && sizeof(bf16_bits_t) == 2 && sizeof(b1x8_t) == 1,
              "storage types must have the width of their scalars");

inline std::uint32_t bits_of(float value) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline std::uint64_t bits_of(double value) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float f32_from_bits(std::uint32_t bits) noexcept {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline double f64_from_bits(std::uint64_t bits) noexcept {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

/// Exact widening of binary16 to binary32: subnormals become normal numbers,
/// infinities stay infinite, a NaN keeps its payload and becomes quiet.
inline float f16_to_f32(f16_bits_t half) noexcept {
    std::uint32_t const sign = std::uint32_t(half.bits & 0x8000u) << 16;
    std::uint32_t const exponent = (half.bits >> 10) & 0x1Fu;
    std::uint32_t fraction = half.bits & 0x3FFu;
    if (exponent == 0x1F)
        return f32_from_bits(sign | 0x7F800000u | (fraction << 13) | (fraction ? 0x00400000u : 0u));
    if (exponent != 0)
        return f32_from_bits(sign | ((exponent + 112u) << 23) | (fraction << 13));
    if (fraction == 0)
        return f32_from_bits(sign);
    std::uint32_t biased = 113; // exponent of the smallest normal half, -14, biased for binary32
    while (!(fraction & 0x400u)) {
        fraction <<= 1;
        --biased;
    }
    return f32_from_bits(sign | (biased << 23) | ((fraction & 0x3FFu) << 13));
}

/// Exact widening of binary16 to binary64, done directly rather than through binary32.
inline double f16_to_f64(f16_bits_t half) noexcept {
    std::uint64_t const sign = std::uint64_t(half.bits & 0x8000u) << 48;
    std::uint64_t const exponent = (half.bits >> 10) & 0x1Fu;
    std::uint64_t fraction = half.bits & 0x3FFu;
    if (exponent == 0x1F)
        return f64_from_bits(sign | 0x7FF0000000000000ull | (fraction << 42) |
                             (fraction ? 0x0008000000000000ull : 0ull));
    if (exponent != 0)
        return f64_from_bits(sign | ((exponent + 1008u) << 52) | (fraction << 42));
    if (fraction == 0)
        return f64_from_bits(sign);
    std::uint64_t biased = 1009; // -14 biased for binary64
    while (!(fraction & 0x400u)) {
        fraction <<= 1;
        --biased;
    }
    return f64_from_bits(sign | (biased << 52) | ((fraction & 0x3FFu) << 42));
}

/// IEEE 754 narrowing of binary32 to binary16, round to nearest, ties to even.
/// Overflow gives infinity; a NaN stays a quiet NaN with the top of its payload.
inline f16_bits_t f32_to_f16(float value) noexcept {
    std::uint32_t const bits = bits_of(value);
    std::uint16_t const sign = std::uint16_t((bits >> 16) & 0x8000u);
    std::uint32_t const magnitude = bits & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u)
        return {std::uint16_t(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu))};
    if (magnitude >= 0x47800000u) // 2^16 and above, infinity included
        return {std::uint16_t(sign | 0x7C00u)};
    if (magnitude >= 0x38800000u) { // normal halves: rebias, then round on the 13 dropped bits
        std::uint32_t const odd = (magnitude >> 13) & 1u;
        std::uint32_t const rounded = magnitude - (112u << 23) + 0xFFFu + odd;
        return {std::uint16_t(sign | (rounded >> 13))}; // a carry into exponent 31 is infinity
    }
    std::uint32_t const exponent = magnitude >> 23;
    if (exponent < 102) // below 2^-25: nearer to zero than to the smallest subnormal, or a tie
        return {sign};
    std::uint32_t const significand = (magnitude & 0x7FFFFFu) | 0x800000u;
    std::uint32_t const shift = 126 - exponent;
    std::uint32_t quotient = significand >> shift;
    std::uint32_t const remainder = significand & ((1u << shift) - 1u);
    std::uint32_t const half_unit = 1u << (shift - 1);
    if (remainder > half_unit || (remainder == half_unit && (quotient & 1u)))
        ++quotient;
    return {std::uint16_t(sign | quotient)};
}

inline float bf16_to_f32(bf16_bits_t value) noexcept {
    return f32_from_bits(std::uint32_t(value.bits) << 16);
}

/// Keeps the upper 16 bits of the binary32 pattern (truncation, no rounding).
/// A NaN whose payload lives only in the dropped bits would read as infinity,
/// so that one alone gets the quiet bit; every other value keeps its upper half.
inline bf16_bits_t f32_to_bf16(float value) noexcept {
    std::uint32_t const bits = bits_of(value);
    std::uint16_t upper = std::uint16_t(bits >> 16);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u && (upper & 0x7Fu) == 0)
        upper |= 0x0040u;
    return {upper};
}

/// Decoding to binary32, as conversions and metrics read scalars. Signed bytes
/// give their integer value; binary64 is rounded to nearest.
inline float to_f32(f16_bits_t value) noexcept { return f16_to_f32(value); }
inline float to_f32(bf16_bits_t value) noexcept { return bf16_to_f32(value); }
inline float to_f32(float value) noexcept { return value; }
inline float to_f32(double value) noexcept { return static_cast<float>(value); }
inline float to_f32(std::int8_t value) noexcept { return static_cast<float>(value); }

/// Decoding to binary64: binary16 directly, bfloat16 through binary32.
inline double to_f64(f16_bits_t value) noexcept { return f16_to_f64(value); }
inline double to_f64(bf16_bits_t value) noexcept { return bf16_to_f32(value); }
inline double to_f64(float value) noexcept { return value; }
inline double to_f64(double value) noexcept { return value; }
inline double to_f64(std::int8_t value) noexcept { return static_cast<double>(value); }

/// Decodes into the accumulator type a metric sums in.
template <typename accumulator_at, typename scalar_at>
inline accumulator_at decode_as(scalar_at value) noexcept {
    if constexpr (std::is_same_v<accumulator_at, double>)
        return to_f64(value);
    else
        return to_f32(value);
}

/// Reads element `index` of a run of `scalar_at` that may sit at any address.
template <typename scalar_at>
inline scalar_at load_scalar(void const* run, std::size_t index) noexcept {
    scalar_at value;
    std::memcpy(&value, static_cast<unsigned char const*>(run) + index * sizeof(scalar_at), sizeof value);
    return value;
}

template <typename scalar_at>
inline void store_scalar(void* run, std::size_t index, scalar_at value) noexcept {
    std::memcpy(static_cast<unsigned char*>(run) + index * sizeof(scalar_at), &value, sizeof value);
}

} // namespace ostra::quorvex
