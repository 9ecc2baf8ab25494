// The AVX-512 kernels. AVX-512F implies FMA, which only the build's
// -ffp-contract=off keeps out of the sums; nothing here runs unless the
// processor reports AVX-512F, and how the file is compiled for it is
// described in kernel_targets.hpp. A batch of eight vectors or fewer, and the
// end of a longer one that fits in eight lanes, run on 256-bit registers:
// every lane's sum is one chain of dependent additions, so idle wide lanes
// would only add loads and shuffles. The bit kernels gain little from wider
// registers and stay those of AVX2; the signed-byte sums take the AVX-512BW
// kernels where the processor has them.
#include "engine/metrics/kernel_targets.hpp"

#if QUORVEX_X86_KERNELS

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/memory/platform/processor_features.hpp"
#include "engine/metrics/scalar_types.hpp"

#define QUORVEX_KERNEL_TARGET kernels_avx512
QUORVEX_KERNEL_TARGET_BEGIN("avx512f,f16c")

#include "engine/metrics/metric_kernels_avx2_blocks.hpp"
#include "engine/metrics/exact_kernels_lanes.hpp"
#include "engine/metrics/metric_kernels_lanes.hpp"

QUORVEX_KERNEL_BODY_BEGIN

/// `low` in the lower half, `high` in the upper one.
__m512d join_(__m256d low, __m256d high) noexcept {
    return _mm512_insertf64x4(_mm512_zextpd256_pd512(low), high, 1);
}

__m512 join_(__m256 low, __m256 high) noexcept {
    return _mm512_castpd_ps(join_(_mm256_castps_pd(low), _mm256_castps_pd(high)));
}

/// Binary32 accumulators, sixteen vectors per register; a block is eight
/// elements of sixteen rows. Two rows share a register, one per half, and
/// the rows are paired so that a transpose within 128-bit lanes followed by
/// one lane shuffle leaves each column with its rows in order.
struct zmm_f32_ops_t : avx2_blocks::f32_query_t {
    using reg_t = __m512;
    using lane_t = float;
    static constexpr std::size_t lanes = 16, block = 8, groups = 2;

    template <typename scalar_at>
    static void columns(unsigned char const* const* rows, std::size_t offset, __m512 (&cols)[8]) noexcept {
        auto const row = [rows, offset](std::size_t k) { return avx2_blocks::load8<scalar_at>(rows[k] + offset); };
        // Register k < 4 holds rows k and k + 4, register k + 4 rows k + 8 and k + 12.
        __m512 pairs[8];
#pragma GCC unroll 16
        for (std::size_t k = 0; k != 4; ++k) {
            pairs[k] = join_(row(k), row(k + 4));
            pairs[k + 4] = join_(row(k + 8), row(k + 12));
        }
        // Within each 128-bit lane, four rows' four elements become four
        // elements' four rows: lane 0 of quads[j] holds element j of the
        // first rows, lane 1 element j + 4 of them, lanes 2 and 3 the same
        // of the rows in the upper halves.
        __m512 quads[8];
#pragma GCC unroll 16
        for (std::size_t h = 0; h != 8; h += 4) {
            __m512 const t0 = _mm512_unpacklo_ps(pairs[h], pairs[h + 1]), t1 = _mm512_unpackhi_ps(pairs[h], pairs[h + 1]);
            __m512 const t2 = _mm512_unpacklo_ps(pairs[h + 2], pairs[h + 3]);
            __m512 const t3 = _mm512_unpackhi_ps(pairs[h + 2], pairs[h + 3]);
            quads[h] = _mm512_shuffle_ps(t0, t2, 0x44);
            quads[h + 1] = _mm512_shuffle_ps(t0, t2, 0xEE);
            quads[h + 2] = _mm512_shuffle_ps(t1, t3, 0x44);
            quads[h + 3] = _mm512_shuffle_ps(t1, t3, 0xEE);
        }
#pragma GCC unroll 16
        for (std::size_t j = 0; j != 4; ++j) {
            cols[j] = _mm512_shuffle_f32x4(quads[j], quads[j + 4], 0x88);
            cols[j + 4] = _mm512_shuffle_f32x4(quads[j], quads[j + 4], 0xDD);
        }
    }

    static __m512 zero() noexcept { return _mm512_setzero_ps(); }
    static __m512 broadcast(float value) noexcept { return _mm512_set1_ps(value); }
    static __m512 add(__m512 a, __m512 b) noexcept { return _mm512_add_ps(a, b); }
    static __m512 sub(__m512 a, __m512 b) noexcept { return _mm512_sub_ps(a, b); }
    /// a - b issued on the multiply pipes: -(b x 1) + a rounds once, and b x 1
    /// is exact, so the bits are those of the subtraction, signed zeros and
    /// infinities included.
    static __m512 sub_on_multiplier(__m512 a, __m512 b) noexcept {
        return _mm512_fnmadd_ps(b, _mm512_set1_ps(1.0f), a);
    }
    static __m512 mul(__m512 a, __m512 b) noexcept { return _mm512_mul_ps(a, b); }
    static __m512 abs(__m512 a) noexcept { return _mm512_abs_ps(a); }
    static void store(float* out, __m512 value) noexcept { _mm512_storeu_ps(out, value); }
    static __m512 load(float const* in) noexcept { return _mm512_loadu_ps(in); }
};

/// Binary64 accumulators, eight vectors per register, blocks of four
/// elements, with the rows paired as for binary32 so that the columns come
/// out in row order.
struct zmm_f64_ops_t : avx2_blocks::f64_query_t {
    using reg_t = __m512d;
    using lane_t = double;
    static constexpr std::size_t lanes = 8, block = 4, groups = 2;

    template <typename scalar_at>
    static void columns(unsigned char const* const* rows, std::size_t offset, __m512d (&cols)[4]) noexcept {
        static_assert(std::is_same_v<scalar_at, double>, "binary64 accumulators read binary64 vectors");
        auto const row = [rows, offset](std::size_t k) {
            return _mm256_loadu_pd(reinterpret_cast<double const*>(rows[k] + offset));
        };
        // Registers hold rows 0 and 2, 1 and 3, 4 and 6, 5 and 7.
        __m512d const z0 = join_(row(0), row(2)), z1 = join_(row(1), row(3));
        __m512d const z2 = join_(row(4), row(6)), z3 = join_(row(5), row(7));
        __m512d const t0 = _mm512_unpacklo_pd(z0, z1), t1 = _mm512_unpackhi_pd(z0, z1);
        __m512d const t2 = _mm512_unpacklo_pd(z2, z3), t3 = _mm512_unpackhi_pd(z2, z3);
        cols[0] = _mm512_shuffle_f64x2(t0, t2, 0x88);
        cols[1] = _mm512_shuffle_f64x2(t1, t3, 0x88);
        cols[2] = _mm512_shuffle_f64x2(t0, t2, 0xDD);
        cols[3] = _mm512_shuffle_f64x2(t1, t3, 0xDD);
    }

    static __m512d zero() noexcept { return _mm512_setzero_pd(); }
    static __m512d broadcast(double value) noexcept { return _mm512_set1_pd(value); }
    static __m512d add(__m512d a, __m512d b) noexcept { return _mm512_add_pd(a, b); }
    static __m512d sub(__m512d a, __m512d b) noexcept { return _mm512_sub_pd(a, b); }
    /// As for binary32.
    static __m512d sub_on_multiplier(__m512d a, __m512d b) noexcept {
        return _mm512_fnmadd_pd(b, _mm512_set1_pd(1.0), a);
    }
    static __m512d mul(__m512d a, __m512d b) noexcept { return _mm512_mul_pd(a, b); }
    static __m512d abs(__m512d a) noexcept { return _mm512_abs_pd(a); }
    static void store(double* out, __m512d value) noexcept { _mm512_storeu_pd(out, value); }
    static __m512d load(double const* in) noexcept { return _mm512_loadu_pd(in); }
};

/// Four queries against three registers of rows for binary32: twelve
/// accumulators keep the two adders and the two multipliers busy with each
/// loaded row serving four queries; for binary64, as in the AVX2 set.
using exact_f32_t = lanes::exact_kernels_gt<zmm_f32_ops_t, 4, 3>;
using exact_f64_t = lanes::exact_kernels_gt<zmm_f64_ops_t, 4, 2>;

/// The AVX-512F set, with the AVX-512BW sums of signed bytes when
/// `byte_kernels`, and the VNNI kernels of code rows when `vnni` too.
kernel_set_t avx512_set_(bool byte_kernels, bool vnni) noexcept {
    kernel_set_t wide = *kernels_avx2::kernel_set();
    wide.name = "avx512";
    lanes::put_float_batches<lanes::split_kernels_gt<avx2_blocks::ymm_f32_ops_t, zmm_f32_ops_t>,
                             lanes::split_kernels_gt<avx2_blocks::ymm_f64_ops_t, zmm_f64_ops_t>>(wide);
    lanes::exact_table_gt<exact_f32_t, exact_f64_t>::put(wide);
    if (byte_kernels)
        kernels_avx512bw::put_byte_kernels(wide);
    // Without them the code rows go to the byte sums above rather than to
    // whatever the AVX2 set held when this set was built.
    wide.code_l2sq = wide.code_dot = nullptr;
    if (byte_kernels && vnni)
        kernels_avx512vnni::put_code_kernels(wide);
    return wide;
}

QUORVEX_KERNEL_BODY_END

namespace ostra::quorvex::QUORVEX_KERNEL_TARGET {

kernel_set_t const* kernel_set() noexcept {
    // Each is built at its first call, which comes only on a processor with
    // AVX-512F and therefore AVX2, whose kernels fill the slots of the
    // integer sums; the one with byte kernels only where AVX-512BW runs,
    // and the one with VNNI besides only where that runs too.
    processor_features_t const features = processor_features();
    if (features.avx512bw && features.avx512vnni) {
        static kernel_set_t const with_vnni = avx512_set_(true, true);
        return &with_vnni;
    }
    if (features.avx512bw) {
        static kernel_set_t const with_bw = avx512_set_(true, false);
        return &with_bw;
    }
    static kernel_set_t const without_bw = avx512_set_(false, false);
    return &without_bw;
}

} // namespace ostra::quorvex::QUORVEX_KERNEL_TARGET

QUORVEX_KERNEL_TARGET_END

#endif
