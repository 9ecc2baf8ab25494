// The kernels of sealed code rows on 256-bit registers with the VEX-encoded
// byte dot product (AVX-VNNI): one instruction per 32 bytes of a row, and
// the last bytes of a row that fill no register summed one by one. Nothing
// here runs unless the processor reports AVX2 and AVX-VNNI; how the file is
// compiled for them is described in kernel_targets.hpp.
#include "engine/metrics/kernel_targets.hpp"

#if QUORVEX_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

#define QUORVEX_KERNEL_TARGET kernels_avxvnni
QUORVEX_KERNEL_TARGET_BEGIN("avx2,avxvnni")

#include "engine/metrics/code_kernels_lanes.hpp"

QUORVEX_KERNEL_BODY_BEGIN

struct ymm_code_ops_t {
    using reg_t = __m256i;
    static constexpr std::size_t block = 32;
    static constexpr bool masked_tails = false;

    static __m256i zero() noexcept { return _mm256_setzero_si256(); }
    static __m256i flipped(unsigned char const* q) noexcept {
        return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(q)),
                                _mm256_set1_epi8(char(0x80)));
    }
    static __m256i dot(__m256i sums, __m256i u, unsigned char const* v) noexcept {
        return _mm256_dpbusd_avx_epi32(sums, u, _mm256_loadu_si256(reinterpret_cast<__m256i const*>(v)));
    }
    static std::int64_t total(__m256i sums) noexcept {
        __m128i const half = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        __m128i const quarter = _mm_add_epi32(half, _mm_unpackhi_epi64(half, half));
        return _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 1)));
    }
};

QUORVEX_KERNEL_BODY_END

namespace ostra::quorvex::QUORVEX_KERNEL_TARGET {

void put_code_kernels(kernel_set_t& set) noexcept { code_lanes::code_kernels_gt<ymm_code_ops_t>::put(set); }

} // namespace ostra::quorvex::QUORVEX_KERNEL_TARGET

QUORVEX_KERNEL_TARGET_END

#endif
