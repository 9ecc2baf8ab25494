// The AVX-512 kernels. Only the functions of this file are compiled for
// AVX-512F, through the target pragmas below; AVX-512F implies FMA, which
// only the build's -ffp-contract=off keeps out of the sums. Nothing here runs
// unless the processor reports AVX-512F, and nothing here calls an inline
// function of a header shared with baseline code. The integer and bit kernels
// gain little from wider registers and stay those of AVX2.
#include "engine/metrics/metric_kernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

// Everything shared with baseline code is included above the target region,
// so none of its inline functions is compiled for the wide set here.
#include "engine/metrics/scalar_types.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,f16c")
#endif

#include "engine/metrics/metric_kernels_avx2_blocks.hpp"
#include "engine/metrics/exact_kernels_lanes.hpp"
#include "engine/metrics/metric_kernels_lanes.hpp"

namespace ostra::quorvex {
namespace {

/// `low` in the lower half, `high` in the upper one. The zero-masked inserts
/// keep GCC from warning about the undefined register its plain insert starts from.
__m512d join_(__m256d low, __m256d high) noexcept {
    __m512d const lower = _mm512_maskz_insertf64x4(0xFF, _mm512_setzero_pd(), low, 0);
    return _mm512_maskz_insertf64x4(0xFF, lower, high, 1);
}

/// Binary32 accumulators, sixteen vectors per register; a block is eight
/// elements of sixteen rows, transposed as two 8x8 halves that are joined.
struct f32_ops_t : avx2_blocks::f32_query_t {
    using reg_t = __m512;
    using lane_t = float;
    static constexpr std::size_t lanes = 16, block = 8, groups = 2;

    template <typename scalar_at> static void columns(unsigned char const* const* rows, __m512 (&cols)[8]) noexcept {
        __m256 low[8], high[8];
#pragma GCC unroll 16
        for (std::size_t k = 0; k != 8; ++k) {
            low[k] = avx2_blocks::load8<scalar_at>(rows[k]);
            high[k] = avx2_blocks::load8<scalar_at>(rows[k + 8]);
        }
        avx2_blocks::transpose8x8(low);
        avx2_blocks::transpose8x8(high);
#pragma GCC unroll 16
        for (std::size_t j = 0; j != 8; ++j)
            cols[j] = _mm512_castpd_ps(join_(_mm256_castps_pd(low[j]), _mm256_castps_pd(high[j])));
    }

    static __m512 zero() noexcept { return _mm512_setzero_ps(); }
    static __m512 broadcast(float value) noexcept { return _mm512_set1_ps(value); }
    static __m512 add(__m512 a, __m512 b) noexcept { return _mm512_add_ps(a, b); }
    static __m512 sub(__m512 a, __m512 b) noexcept { return _mm512_sub_ps(a, b); }
    static __m512 mul(__m512 a, __m512 b) noexcept { return _mm512_mul_ps(a, b); }
    static void store(float* out, __m512 value) noexcept { _mm512_storeu_ps(out, value); }
    static __m512 load(float const* in) noexcept { return _mm512_loadu_ps(in); }
};

/// Binary64 accumulators, eight vectors per register, blocks of four
/// elements transposed as two 4x4 halves.
struct f64_ops_t : avx2_blocks::f64_query_t {
    using reg_t = __m512d;
    using lane_t = double;
    static constexpr std::size_t lanes = 8, block = 4, groups = 2;

    template <typename scalar_at> static void columns(unsigned char const* const* rows, __m512d (&cols)[4]) noexcept {
        static_assert(std::is_same_v<scalar_at, double>, "binary64 accumulators read binary64 vectors");
        __m256d low[4], high[4];
#pragma GCC unroll 16
        for (std::size_t k = 0; k != 4; ++k) {
            low[k] = _mm256_loadu_pd(reinterpret_cast<double const*>(rows[k]));
            high[k] = _mm256_loadu_pd(reinterpret_cast<double const*>(rows[k + 4]));
        }
        avx2_blocks::transpose4x4(low);
        avx2_blocks::transpose4x4(high);
#pragma GCC unroll 16
        for (std::size_t j = 0; j != 4; ++j)
            cols[j] = join_(low[j], high[j]);
    }

    static __m512d zero() noexcept { return _mm512_setzero_pd(); }
    static __m512d broadcast(double value) noexcept { return _mm512_set1_pd(value); }
    static __m512d add(__m512d a, __m512d b) noexcept { return _mm512_add_pd(a, b); }
    static __m512d sub(__m512d a, __m512d b) noexcept { return _mm512_sub_pd(a, b); }
    static __m512d mul(__m512d a, __m512d b) noexcept { return _mm512_mul_pd(a, b); }
    static void store(double* out, __m512d value) noexcept { _mm512_storeu_pd(out, value); }
    static __m512d load(double const* in) noexcept { return _mm512_loadu_pd(in); }
};

/// Four queries against two registers of rows, as in the AVX2 set, on
/// registers twice as wide.
using exact_f32_t = lanes::exact_kernels_gt<f32_ops_t, 4, 2>;
using exact_f64_t = lanes::exact_kernels_gt<f64_ops_t, 4, 2>;

kernel_set_t avx512_set_() noexcept {
    kernel_set_t wide = *avx2_kernel_set();
    wide.name = "avx512";
    lanes::put_float_kernels<f32_ops_t, f64_ops_t>(wide);
    lanes::exact_table_gt<exact_f32_t, exact_f64_t>::put(wide);
    return wide;
}

} // namespace

kernel_set_t const* avx512_kernel_set() noexcept {
    // Built at the first call, which comes only on a processor with AVX-512F
    // and therefore AVX2, whose kernels fill the slots of the integer sums.
    static kernel_set_t const set = avx512_set_();
    return &set;
}

} // namespace ostra::quorvex

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

// Another processor or compiler: the set is absent and never offered.
namespace ostra::quorvex {
kernel_set_t const* avx512_kernel_set() noexcept { return nullptr; }
} // namespace ostra::quorvex

#endif
