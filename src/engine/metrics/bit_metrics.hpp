#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/metrics/scalar_types.hpp"

// Packed-bit metrics work on whole bytes: the count is a byte count and the
// spare bits of the last byte take part like any other.

namespace ostra::quorvex {

inline unsigned popcount(std::uint8_t byte) noexcept { return unsigned(__builtin_popcount(byte)); }

template <typename scalar_at, typename accumulator_at> struct metric_hamming_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        accumulator_at differing = 0;
        for (std::size_t i = 0; i != count; ++i)
            differing += popcount(std::uint8_t(load_scalar<std::uint8_t>(a, i) ^ load_scalar<std::uint8_t>(b, i)));
        return differing;
    }
};

/// One minus intersection over union; two vectors without set bits give 0 / 0, a NaN.
template <typename scalar_at, typename accumulator_at> struct metric_tanimoto_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        accumulator_at intersection = 0, united = 0;
        for (std::size_t i = 0; i != count; ++i) {
            std::uint8_t const x = load_scalar<std::uint8_t>(a, i), y = load_scalar<std::uint8_t>(b, i);
            intersection += accumulator_at(popcount(x & y));
            united += accumulator_at(popcount(x | y));
        }
        return accumulator_at(1) - intersection / united;
    }
};

/// One minus twice the intersection over the sum of both bit counts; NaN without set bits.
template <typename scalar_at, typename accumulator_at> struct metric_sorensen_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        accumulator_at intersection = 0, total = 0;
        for (std::size_t i = 0; i != count; ++i) {
            std::uint8_t const x = load_scalar<std::uint8_t>(a, i), y = load_scalar<std::uint8_t>(b, i);
            intersection += accumulator_at(popcount(x & y));
            total += accumulator_at(popcount(x) + popcount(y));
        }
        return accumulator_at(1) - (intersection + intersection) / total;
    }
};

} // namespace ostra::quorvex
