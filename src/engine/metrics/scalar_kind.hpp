#pragma once

#include <cstddef>
#include <cstdint>

namespace ostra::quorvex {

/// The storage kind of vector components. The codes are stored in saved
/// indexes, so they never change.
enum class scalar_kind_t : std::uint8_t {
    unknown_k = 0,
    b1x8_k = 1,   ///< packed bits, eight per byte, first dimension in the top bit
    bf16_k = 4,   ///< bfloat16: the upper half of a binary32
    f64_k = 10,   ///< IEEE 754 binary64
    f32_k = 11,   ///< IEEE 754 binary32
    f16_k = 12,   ///< IEEE 754 binary16
    i8_k = 23,    ///< signed byte, read as i / 127 by the conversions
};

/// Width of one scalar in bits. Codes 1 to 23 that have no storage type are
/// reserved but keep the widths saved files were written with; every other
/// code is 0 bits wide.
constexpr std::size_t bits_per_scalar(std::uint8_t code) noexcept {
    constexpr std::uint8_t bits[23] = {1,  40, 128, 16, 0,  0,  0,  0,  0,  64, 32, 16,
                                       8,  64, 32,  16, 8,  0,  0,  64, 32, 16, 8};
    return code >= 1 && code <= 23 ? bits[code - 1] : 0;
}

constexpr std::size_t bits_per_scalar(scalar_kind_t kind) noexcept {
    return bits_per_scalar(static_cast<std::uint8_t>(kind));
}

/// Bytes one vector of `dimensions` scalars occupies, rounded up to whole bytes.
constexpr std::size_t bytes_per_vector(std::size_t dimensions, scalar_kind_t kind) noexcept {
    return (dimensions * bits_per_scalar(kind) + 7) / 8;
}

/// True for the six kinds that have a storage type, conversions and metrics.
constexpr bool is_supported(scalar_kind_t kind) noexcept {
    switch (kind) {
    case scalar_kind_t::b1x8_k:
    case scalar_kind_t::bf16_k:
    case scalar_kind_t::f64_k:
    case scalar_kind_t::f32_k:
    case scalar_kind_t::f16_k:
    case scalar_kind_t::i8_k: return true;
    default: return false;
    }
}

} // namespace ostra::quorvex
