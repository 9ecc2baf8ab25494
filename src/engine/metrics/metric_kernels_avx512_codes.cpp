// The AVX-512BW kernels of signed-byte sums: the squared L2 of the i8 metric
// and of quantised codes, and the negated dot product of codes. Nothing here
// runs unless the processor reports AVX-512F and BW; how the file is compiled
// for them is described in kernel_targets.hpp. Integer sums are exact in any
// order, so every lane, split and masked tail gives the serial routine's
// value.
#include "engine/metrics/kernel_targets.hpp"

#if QUORVEX_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

#define QUORVEX_KERNEL_TARGET kernels_avx512bw
QUORVEX_KERNEL_TARGET_BEGIN("avx512f,avx512bw")

QUORVEX_KERNEL_BODY_BEGIN

/// 64-byte blocks between flushes of the 32-bit sums into 64-bit ones: each
/// lane gains at most 4 * 255^2 per block.
constexpr std::size_t blocks_per_flush_ = 2048;

/// `count` bytes from `run` (the rest zero) as two registers of 32 16-bit integers.
void widen_(unsigned char const* run, __mmask64 mask, __m512i& low, __m512i& high) noexcept {
    __m512i const bytes = _mm512_maskz_loadu_epi8(mask, run);
    low = _mm512_cvtepi8_epi16(_mm512_castsi512_si256(bytes));
    high = _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(bytes, 1));
}

/// first[k] = the sum of (q - v_k)^2 when `difference_ak`, else of q * v_k,
/// over `count` signed bytes, for `n_ak` vectors at once. Zeroed tail bytes
/// add nothing to either sum.
template <bool difference_ak, std::size_t n_ak>
void sums_(unsigned char const* q, void const* const* vectors, std::size_t count, std::int64_t* first) noexcept {
    unsigned char const* v[n_ak];
    for (std::size_t k = 0; k != n_ak; ++k) {
        v[k] = static_cast<unsigned char const*>(vectors[k]);
        first[k] = 0;
    }
    for (std::size_t start = 0; start < count; start += 64 * blocks_per_flush_) {
        std::size_t const stop = count - start > 64 * blocks_per_flush_ ? start + 64 * blocks_per_flush_ : count;
        __m512i sums[n_ak];
        for (std::size_t k = 0; k != n_ak; ++k)
            sums[k] = _mm512_setzero_si512();
        for (std::size_t i = start; i < stop; i += 64) {
            std::size_t const left = stop - i;
            __mmask64 const mask = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
            __m512i q_low, q_high;
            widen_(q + i, mask, q_low, q_high);
            for (std::size_t k = 0; k != n_ak; ++k) {
                __m512i v_low, v_high;
                widen_(v[k] + i, mask, v_low, v_high);
                if constexpr (difference_ak) {
                    __m512i const d_low = _mm512_sub_epi16(q_low, v_low), d_high = _mm512_sub_epi16(q_high, v_high);
                    sums[k] = _mm512_add_epi32(sums[k], _mm512_madd_epi16(d_low, d_low));
                    sums[k] = _mm512_add_epi32(sums[k], _mm512_madd_epi16(d_high, d_high));
                } else {
                    sums[k] = _mm512_add_epi32(sums[k], _mm512_madd_epi16(q_low, v_low));
                    sums[k] = _mm512_add_epi32(sums[k], _mm512_madd_epi16(q_high, v_high));
                }
            }
        }
        for (std::size_t k = 0; k != n_ak; ++k)
            first[k] += _mm512_reduce_add_epi32(sums[k]);
    }
}

/// Four vectors at a time while there are four, then one by one.
template <bool difference_ak>
void batch_(void const* query, void const* const* vectors, std::size_t count, std::size_t elements,
            float* distances) noexcept {
    auto const q = static_cast<unsigned char const*>(query);
    std::int64_t sums[4];
    std::size_t k = 0;
    for (; count - k >= 4; k += 4) {
        sums_<difference_ak, 4>(q, vectors + k, elements, sums);
        for (std::size_t j = 0; j != 4; ++j)
            distances[k + j] = difference_ak ? static_cast<float>(sums[j]) : -static_cast<float>(sums[j]);
    }
    for (; k != count; ++k) {
        sums_<difference_ak, 1>(q, vectors + k, elements, sums);
        distances[k] = difference_ak ? static_cast<float>(sums[0]) : -static_cast<float>(sums[0]);
    }
}

QUORVEX_KERNEL_BODY_END

namespace ostra::quorvex::QUORVEX_KERNEL_TARGET {

void put_byte_kernels(kernel_set_t& set) noexcept {
    set.kernels[static_cast<std::size_t>(kernel_slot_t::l2sq_i8_k)] = &batch_<true>;
    set.dot_i8 = &batch_<false>;
}

} // namespace ostra::quorvex::QUORVEX_KERNEL_TARGET

QUORVEX_KERNEL_TARGET_END

#endif
