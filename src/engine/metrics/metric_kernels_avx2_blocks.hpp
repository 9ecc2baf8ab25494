#pragma once

// Row loads, in-register transposes, the query's decoding and the
// accumulator primitives on 256-bit registers, for the files compiled for
// AVX2 or wider: each compiles its own copy inside its set's namespace (see
// kernel_targets.hpp), so that none of this code can be linked into
// baseline code or into another set.

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/metrics/kernel_targets.hpp"
#include "engine/metrics/scalar_types.hpp"

QUORVEX_KERNEL_BODY_BEGIN
namespace avx2_blocks {

/// Eight scalars of a kind at any address, decoded exactly to binary32.
template <typename scalar_at> inline __m256 load8(unsigned char const* run) noexcept {
    if constexpr (std::is_same_v<scalar_at, float>) {
        return _mm256_loadu_ps(reinterpret_cast<float const*>(run));
    } else if constexpr (std::is_same_v<scalar_at, bf16_bits_t>) {
        __m256i const wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(run)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
    } else if constexpr (std::is_same_v<scalar_at, f16_bits_t>) {
        // Every binary16 value is a binary32 value: the widening is exact
        // (subnormal halves included, whatever the rounding and flush modes),
        // and gives the serial decoding's bits; a NaN stays a NaN.
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(run)));
    } else {
        static_assert(std::is_same_v<scalar_at, std::int8_t>, "a kind without a decoder");
        __m128i const bytes = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(run));
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    }
}

/// Within each 128-bit lane, element j of r[k] becomes element k of
/// out[j]: four 4x4 transposes at once, with no shuffle across lanes.
inline void transpose4x4_lanes(__m256 const* r, __m256* out) noexcept {
    __m256 const t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    __m256 const t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    out[0] = _mm256_shuffle_ps(t0, t2, 0x44);
    out[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
    out[2] = _mm256_shuffle_ps(t1, t3, 0x44);
    out[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
}

/// Row k, element j becomes row j, element k.
inline void transpose8x8(__m256 (&r)[8]) noexcept {
    __m256 s[8];
    transpose4x4_lanes(r, s);
    transpose4x4_lanes(r + 4, s + 4);
    for (std::size_t j = 0; j != 4; ++j) {
        r[j] = _mm256_permute2f128_ps(s[j], s[j + 4], 0x20);
        r[j + 4] = _mm256_permute2f128_ps(s[j], s[j + 4], 0x31);
    }
}

inline void transpose4x4(__m256d (&r)[4]) noexcept {
    __m256d const t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
    __m256d const t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

/// The query-side primitives of binary32 accumulators, whatever the register
/// width: a block of eight query elements decoded to binary32, and the root.
struct f32_query_t {
    template <typename scalar_at> static void decode(unsigned char const* run, float* out) noexcept {
        _mm256_storeu_ps(out, load8<scalar_at>(run));
    }
    static float sqrt(float value) noexcept { return __builtin_sqrtf(value); }
};

/// The same for binary64 accumulators, whose blocks are four binary64 elements.
struct f64_query_t {
    template <typename scalar_at> static void decode(unsigned char const* run, double* out) noexcept {
        std::memcpy(out, run, 4 * sizeof(double));
    }
    static double sqrt(double value) noexcept { return __builtin_sqrt(value); }
};

/// Binary32 accumulators, eight vectors per register, blocks of 8x8 elements
/// transposed in registers.
struct ymm_f32_ops_t : f32_query_t {
    using reg_t = __m256;
    using lane_t = float;
    static constexpr std::size_t lanes = 8, block = 8, groups = 2;

    template <typename scalar_at>
    static void columns(unsigned char const* const* rows, std::size_t offset, __m256 (&cols)[8]) noexcept {
        if constexpr (std::is_same_v<scalar_at, float>) {
            // Each register is built from two rows' halves by the loads, so
            // that two stages of in-lane shuffles finish the transpose.
            auto const half = [rows, offset](std::size_t k, std::size_t c) {
                return reinterpret_cast<float const*>(rows[k] + offset) + 4 * c;
            };
#pragma GCC unroll 16
            for (std::size_t c = 0; c != 2; ++c) {
                __m256 pairs[4];
#pragma GCC unroll 16
                for (std::size_t k = 0; k != 4; ++k)
                    pairs[k] = _mm256_loadu2_m128(half(k + 4, c), half(k, c));
                transpose4x4_lanes(pairs, cols + 4 * c);
            }
        } else {
#pragma GCC unroll 16
            for (std::size_t k = 0; k != 8; ++k)
                cols[k] = load8<scalar_at>(rows[k] + offset);
            transpose8x8(cols);
        }
    }

    static __m256 zero() noexcept { return _mm256_setzero_ps(); }
    static __m256 broadcast(float value) noexcept { return _mm256_set1_ps(value); }
    static __m256 add(__m256 a, __m256 b) noexcept { return _mm256_add_ps(a, b); }
    static __m256 sub(__m256 a, __m256 b) noexcept { return _mm256_sub_ps(a, b); }
    static __m256 mul(__m256 a, __m256 b) noexcept { return _mm256_mul_ps(a, b); }
    /// The sign bit cleared, as fabs clears it.
    static __m256 abs(__m256 a) noexcept { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static void store(float* out, __m256 value) noexcept { _mm256_storeu_ps(out, value); }
    static __m256 load(float const* in) noexcept { return _mm256_loadu_ps(in); }
};

/// Binary64 accumulators, four vectors per register, blocks of 4x4.
struct ymm_f64_ops_t : f64_query_t {
    using reg_t = __m256d;
    using lane_t = double;
    static constexpr std::size_t lanes = 4, block = 4, groups = 4;

    template <typename scalar_at>
    static void columns(unsigned char const* const* rows, std::size_t offset, __m256d (&cols)[4]) noexcept {
        static_assert(std::is_same_v<scalar_at, double>, "binary64 accumulators read binary64 vectors");
#pragma GCC unroll 16
        for (std::size_t k = 0; k != 4; ++k)
            cols[k] = _mm256_loadu_pd(reinterpret_cast<double const*>(rows[k] + offset));
        transpose4x4(cols);
    }

    static __m256d zero() noexcept { return _mm256_setzero_pd(); }
    static __m256d broadcast(double value) noexcept { return _mm256_set1_pd(value); }
    static __m256d add(__m256d a, __m256d b) noexcept { return _mm256_add_pd(a, b); }
    static __m256d sub(__m256d a, __m256d b) noexcept { return _mm256_sub_pd(a, b); }
    static __m256d mul(__m256d a, __m256d b) noexcept { return _mm256_mul_pd(a, b); }
    static __m256d abs(__m256d a) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static void store(double* out, __m256d value) noexcept { _mm256_storeu_pd(out, value); }
    static __m256d load(double const* in) noexcept { return _mm256_loadu_pd(in); }
};

} // namespace avx2_blocks
QUORVEX_KERNEL_BODY_END
