// The blocked exact-search kernels of the AVX2 set on processors that also
// have FMA: the same sums, with half the subtractions of squared L2 issued
// as fused multiply-adds by one (see exact_kernels.hpp), which run on the
// multiply pipes and leave the adders to the additions. FMA appears nowhere
// else here; the build's -ffp-contract=off keeps the compiler from fusing
// any sum. Nothing here runs unless the processor reports AVX2, F16C and
// FMA; how the file is compiled for them is described in kernel_targets.hpp.
#include "engine/metrics/kernel_targets.hpp"

#if QUORVEX_X86_KERNELS

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/metrics/scalar_types.hpp"

#define QUORVEX_KERNEL_TARGET kernels_avx2fma
QUORVEX_KERNEL_TARGET_BEGIN("avx2,fma,f16c")

#include "engine/metrics/metric_kernels_avx2_blocks.hpp"
#include "engine/metrics/exact_kernels_lanes.hpp"

QUORVEX_KERNEL_BODY_BEGIN

struct ymm_f32_fma_ops_t : avx2_blocks::ymm_f32_ops_t {
    /// a - b on the multiply pipes: -(b x 1) + a rounds once, and b x 1 is
    /// exact, so the bits are those of the subtraction.
    static __m256 sub_on_multiplier(__m256 a, __m256 b) noexcept {
        return _mm256_fnmadd_ps(b, _mm256_set1_ps(1.0f), a);
    }
};

struct ymm_f64_fma_ops_t : avx2_blocks::ymm_f64_ops_t {
    static __m256d sub_on_multiplier(__m256d a, __m256d b) noexcept {
        return _mm256_fnmadd_pd(b, _mm256_set1_pd(1.0), a);
    }
};

using exact_f32_t = lanes::exact_kernels_gt<ymm_f32_fma_ops_t, 4, 2>;
using exact_f64_t = lanes::exact_kernels_gt<ymm_f64_fma_ops_t, 4, 2>;

QUORVEX_KERNEL_BODY_END

namespace ostra::quorvex::QUORVEX_KERNEL_TARGET {

void put_exact_kernels(kernel_set_t& set) noexcept { lanes::exact_table_gt<exact_f32_t, exact_f64_t>::put(set); }

} // namespace ostra::quorvex::QUORVEX_KERNEL_TARGET

QUORVEX_KERNEL_TARGET_END

#endif
