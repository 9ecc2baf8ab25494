// The kernels of sealed code rows on 512-bit registers with the AVX-512
// byte dot product (VNNI): one instruction per 64 bytes of a row. Nothing
// here runs unless the processor reports AVX-512F, BW and VNNI; how the
// file is compiled for them is described in kernel_targets.hpp.
#include "engine/metrics/kernel_targets.hpp"

#if QUORVEX_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

#define QUORVEX_KERNEL_TARGET kernels_avx512vnni
QUORVEX_KERNEL_TARGET_BEGIN("avx512f,avx512bw,avx512vnni")

#include "engine/metrics/code_kernels_lanes.hpp"

QUORVEX_KERNEL_BODY_BEGIN

struct zmm_code_ops_t {
    using reg_t = __m512i;
    static constexpr std::size_t block = 64;
    static constexpr bool masked_tails = true;

    static __m512i zero() noexcept { return _mm512_setzero_si512(); }
    static __m512i flipped(unsigned char const* q) noexcept {
        return _mm512_xor_si512(_mm512_loadu_si512(q), _mm512_set1_epi8(char(0x80)));
    }
    static __m512i dot(__m512i sums, __m512i u, unsigned char const* v) noexcept {
        return _mm512_dpbusd_epi32(sums, u, _mm512_loadu_si512(v));
    }
    static std::int64_t total(__m512i sums) noexcept { return _mm512_reduce_add_epi32(sums); }
    static __mmask64 mask_(std::size_t count) noexcept { return (__mmask64(1) << count) - 1; }
    /// The row's bytes past the tail read as zero, so the flipped query's
    /// bytes there add nothing.
    static __m512i flipped_tail(unsigned char const* q, std::size_t count) noexcept {
        return _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask_(count), q), _mm512_set1_epi8(char(0x80)));
    }
    static __m512i dot_tail(__m512i sums, __m512i u, unsigned char const* v, std::size_t count) noexcept {
        return _mm512_dpbusd_epi32(sums, u, _mm512_maskz_loadu_epi8(mask_(count), v));
    }
};

QUORVEX_KERNEL_BODY_END

namespace ostra::quorvex::QUORVEX_KERNEL_TARGET {

void put_code_kernels(kernel_set_t& set) noexcept { code_lanes::code_kernels_gt<zmm_code_ops_t>::put(set); }

} // namespace ostra::quorvex::QUORVEX_KERNEL_TARGET

QUORVEX_KERNEL_TARGET_END

#endif
