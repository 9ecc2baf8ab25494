#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/metrics/scalar_types.hpp"

// Every sum below is one running accumulator that adds its terms in index
// order. The build forbids contraction and reassociation, and faster kernels
// must reproduce these bits exactly.

namespace ostra::quorvex {

/// One minus the cosine from the three sums; two zero vectors are at 0, a zero
/// and a non-zero vector at 1. The two roots are taken separately.
template <typename real_at> inline real_at cosine_from_sums(real_at ab, real_at a2, real_at b2) noexcept {
    if (a2 == 0 && b2 == 0)
        return 0;
    if (a2 == 0 || b2 == 0)
        return 1;
    return real_at(1) - ab / (std::sqrt(a2) * std::sqrt(b2));
}

/// The sum of the products a_i * b_i: the inner product's and the cosine's `ab`.
template <typename scalar_at, typename accumulator_at> struct cross_sum_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        accumulator_at sum = 0;
        for (std::size_t i = 0; i != count; ++i)
            sum += decode_as<accumulator_at>(load_scalar<scalar_at>(a, i)) *
                   decode_as<accumulator_at>(load_scalar<scalar_at>(b, i));
        return sum;
    }
};

/// The sum of the squares a_i * a_i: the cosine's `a2` (and `b2`), which no
/// other vector enters, so it may be summed once per vector and kept.
template <typename scalar_at, typename accumulator_at> struct squares_sum_gt {
    accumulator_at operator()(void const* a, std::size_t count) const noexcept {
        accumulator_at sum = 0;
        for (std::size_t i = 0; i != count; ++i) {
            accumulator_at const x = decode_as<accumulator_at>(load_scalar<scalar_at>(a, i));
            sum += x * x;
        }
        return sum;
    }
};

/// One minus the inner product.
template <typename scalar_at, typename accumulator_at> struct metric_ip_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        return accumulator_at(1) - cross_sum_gt<scalar_at, accumulator_at>{}(a, b, count);
    }
};

/// One minus the cosine.
template <typename scalar_at, typename accumulator_at> struct metric_cos_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        accumulator_at ab = 0, a2 = 0, b2 = 0;
        for (std::size_t i = 0; i != count; ++i) {
            accumulator_at const x = decode_as<accumulator_at>(load_scalar<scalar_at>(a, i));
            accumulator_at const y = decode_as<accumulator_at>(load_scalar<scalar_at>(b, i));
            ab += x * y;
            a2 += x * x;
            b2 += y * y;
        }
        return cosine_from_sums(ab, a2, b2);
    }
};

/// Cosine over raw signed bytes with integer sums. The zero-vector rules are
/// those of the float cosine, so orthogonal vectors are at 1, not at 0.
struct metric_cos_i8_t {
    float operator()(void const* a, void const* b, std::size_t count) const noexcept {
        // 64-bit sums equal 32-bit ones wherever those cannot overflow, and stay
        // defined for vectors long enough to overflow them.
        std::int64_t ab = 0, a2 = 0, b2 = 0;
        for (std::size_t i = 0; i != count; ++i) {
            std::int32_t const x = load_scalar<std::int8_t>(a, i);
            std::int32_t const y = load_scalar<std::int8_t>(b, i);
            ab += x * y;
            a2 += x * x;
            b2 += y * y;
        }
        return cosine_from_sums(float(ab), float(a2), float(b2));
    }
};

/// The i8 cosine's integer `ab`, in the width of `metric_cos_i8_t`.
struct cross_sum_i8_t {
    std::int64_t operator()(void const* a, void const* b, std::size_t count) const noexcept {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i != count; ++i)
            sum += std::int32_t(load_scalar<std::int8_t>(a, i)) * std::int32_t(load_scalar<std::int8_t>(b, i));
        return sum;
    }
};

/// The i8 cosine's integer `a2`.
struct squares_sum_i8_t {
    std::int64_t operator()(void const* a, std::size_t count) const noexcept {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i != count; ++i) {
            std::int32_t const x = load_scalar<std::int8_t>(a, i);
            sum += x * x;
        }
        return sum;
    }
};

/// Squared Euclidean distance, without the square root.
template <typename scalar_at, typename accumulator_at> struct metric_l2sq_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        accumulator_at sum = 0;
        for (std::size_t i = 0; i != count; ++i) {
            accumulator_at const difference = decode_as<accumulator_at>(load_scalar<scalar_at>(a, i)) -
                                              decode_as<accumulator_at>(load_scalar<scalar_at>(b, i));
            sum += difference * difference;
        }
        return sum;
    }
};

/// Squared Euclidean distance over raw signed bytes with an integer sum.
struct metric_l2sq_i8_t {
    float operator()(void const* a, void const* b, std::size_t count) const noexcept {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i != count; ++i) {
            std::int32_t const difference =
                std::int32_t(load_scalar<std::int8_t>(a, i)) - std::int32_t(load_scalar<std::int8_t>(b, i));
            sum += difference * difference;
        }
        return float(sum);
    }
};

/// Manhattan (L1) distance: the sum of |a_i - b_i|, each difference taken
/// after decoding.
template <typename scalar_at, typename accumulator_at> struct metric_manhattan_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        accumulator_at sum = 0;
        for (std::size_t i = 0; i != count; ++i)
            sum += std::fabs(decode_as<accumulator_at>(load_scalar<scalar_at>(a, i)) -
                             decode_as<accumulator_at>(load_scalar<scalar_at>(b, i)));
        return sum;
    }
};

/// Manhattan distance over raw signed bytes with an integer sum, exact in
/// any order.
struct metric_manhattan_i8_t {
    float operator()(void const* a, void const* b, std::size_t count) const noexcept {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i != count; ++i) {
            std::int32_t const difference =
                std::int32_t(load_scalar<std::int8_t>(a, i)) - std::int32_t(load_scalar<std::int8_t>(b, i));
            sum += difference < 0 ? -difference : difference;
        }
        return float(sum);
    }
};

/// One minus the Pearson correlation, all in binary32.
template <typename scalar_at, typename accumulator_at> struct metric_pearson_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        if (count <= 1)
            return 0;
        accumulator_at sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
        for (std::size_t i = 0; i != count; ++i) {
            accumulator_at const x = decode_as<accumulator_at>(load_scalar<scalar_at>(a, i));
            accumulator_at const y = decode_as<accumulator_at>(load_scalar<scalar_at>(b, i));
            sa += x;
            sb += y;
            sab += x * y;
            saa += x * x;
            sbb += y * y;
        }
        accumulator_at const n = accumulator_at(count);
        accumulator_at const denominator = (saa * n - sa * sa) * (sbb * n - sb * sb);
        if (denominator == 0)
            return 0;
        return accumulator_at(1) - (sab * n - sa * sb) / std::sqrt(denominator);
    }
};

/// Central angle in radians between two (latitude, longitude) points given in
/// degrees; only the first two components are read.
template <typename scalar_at, typename accumulator_at> struct metric_haversine_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t) const noexcept {
        accumulator_at const pi = accumulator_at(3.141592653589793);
        accumulator_at const half = accumulator_at(0.5);
        accumulator_at const lat_a = load_scalar<scalar_at>(a, 0), lon_a = load_scalar<scalar_at>(a, 1);
        accumulator_at const lat_b = load_scalar<scalar_at>(b, 0), lon_b = load_scalar<scalar_at>(b, 1);
        accumulator_at const s1 = std::sin((((lat_b - lat_a) * pi) / 180) * half);
        accumulator_at const cos_a = std::cos((lat_a * pi) / 180);
        accumulator_at const cos_b = std::cos((lat_b * pi) / 180);
        accumulator_at const s2 = std::sin((((lon_b - lon_a) * pi) / 180) * half);
        accumulator_at const h = cos_a * cos_b * (s2 * s2) + s1 * s1;
        return 2 * std::asin(std::sqrt(h));
    }
};

/// Jensen-Shannon divergence in binary32, each term smoothed by 2^-23.
template <typename scalar_at, typename accumulator_at> struct metric_divergence_gt {
    accumulator_at operator()(void const* a, void const* b, std::size_t count) const noexcept {
        accumulator_at const epsilon = accumulator_at(0x1p-23);
        accumulator_at const half = accumulator_at(0.5);
        accumulator_at kp = 0, kq = 0;
        for (std::size_t i = 0; i != count; ++i) {
            accumulator_at const p = decode_as<accumulator_at>(load_scalar<scalar_at>(a, i));
            accumulator_at const q = decode_as<accumulator_at>(load_scalar<scalar_at>(b, i));
            accumulator_at const m = (p + q) * half + epsilon;
            kp += p * std::log((p + epsilon) / m);
            kq += q * std::log((q + epsilon) / m);
        }
        return (kp + kq) * half;
    }
};

} // namespace ostra::quorvex
