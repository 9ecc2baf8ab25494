// The AVX2 kernels (no FMA: fused multiply-adds would change the bits), with
// F16C, which every AVX2 processor has, to widen binary16 exactly. Nothing
// here runs unless the processor reports AVX2; how the file is compiled for
// it is described in kernel_targets.hpp. Where the processor has FMA too,
// the set takes the blocked exact-search kernels of
// exact_kernels_avx2_fma.cpp, which use it only as a subtraction.
#include "engine/metrics/kernel_targets.hpp"

#if QUORVEX_X86_KERNELS

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/memory/platform/processor_features.hpp"
#include "engine/metrics/scalar_types.hpp"

#define QUORVEX_KERNEL_TARGET kernels_avx2
QUORVEX_KERNEL_TARGET_BEGIN("avx2,f16c")

#include "engine/metrics/metric_kernels_avx2_blocks.hpp"
#include "engine/metrics/exact_kernels_lanes.hpp"
#include "engine/metrics/metric_kernels_lanes.hpp"

QUORVEX_KERNEL_BODY_BEGIN

// Integer kernels: one vector at a time, any order of the exact sums.

std::int64_t sum_lanes_(__m256i sums) noexcept {
    alignas(32) std::int32_t parts[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), sums);
    std::int64_t total = 0;
    for (std::int32_t part : parts)
        total += part;
    return total;
}

/// 32 signed bytes as two registers of sixteen 16-bit integers.
void widen_bytes_(unsigned char const* run, __m256i& low, __m256i& high) noexcept {
    __m256i const bytes = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(run));
    low = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(bytes));
    high = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(bytes, 1));
}

/// Blocks of 32 bytes between flushes of the 32-bit sums into 64-bit ones:
/// each 32-bit lane gains at most 4 * 255^2 per block, far from overflow.
constexpr std::size_t i8_blocks_per_flush_ = 4096;

/// The integer sums a kernel over signed bytes takes of each pair.
enum class i8_sums_t {
    /// first: the sum of (q - v)^2.
    differences_k,
    /// first: the sum of q * v; second: the sum of v^2.
    products_and_squares_k,
    /// first: the sum of q * v.
    products_k,
};

/// Integer sums over `count` signed bytes of the query `q` against `n_ak`
/// vectors at once, so that their rows stream in together, as `sums_ak`
/// names them; a sum it does not name stays 0.
template <i8_sums_t sums_ak, std::size_t n_ak>
void i8_sums_(unsigned char const* q, void const* const* vectors, std::size_t count, std::int64_t* first,
              std::int64_t* second) noexcept {
    unsigned char const* v[n_ak];
    for (std::size_t k = 0; k != n_ak; ++k) {
        v[k] = static_cast<unsigned char const*>(vectors[k]);
        first[k] = second[k] = 0;
    }
    std::size_t const full = count - count % 32;
    for (std::size_t start = 0; start < full; start += 32 * i8_blocks_per_flush_) {
        std::size_t const stop = full - start > 32 * i8_blocks_per_flush_ ? start + 32 * i8_blocks_per_flush_ : full;
        __m256i first_sums[n_ak], second_sums[n_ak];
        for (std::size_t k = 0; k != n_ak; ++k)
            first_sums[k] = second_sums[k] = _mm256_setzero_si256();
        for (std::size_t i = start; i != stop; i += 32) {
            __m256i q_low, q_high;
            widen_bytes_(q + i, q_low, q_high);
            for (std::size_t k = 0; k != n_ak; ++k) {
                __m256i v_low, v_high;
                widen_bytes_(v[k] + i, v_low, v_high);
                if constexpr (sums_ak == i8_sums_t::differences_k) {
                    __m256i const d_low = _mm256_sub_epi16(q_low, v_low), d_high = _mm256_sub_epi16(q_high, v_high);
                    first_sums[k] = _mm256_add_epi32(first_sums[k], _mm256_madd_epi16(d_low, d_low));
                    first_sums[k] = _mm256_add_epi32(first_sums[k], _mm256_madd_epi16(d_high, d_high));
                } else {
                    first_sums[k] = _mm256_add_epi32(first_sums[k], _mm256_madd_epi16(q_low, v_low));
                    first_sums[k] = _mm256_add_epi32(first_sums[k], _mm256_madd_epi16(q_high, v_high));
                    if constexpr (sums_ak == i8_sums_t::products_and_squares_k) {
                        second_sums[k] = _mm256_add_epi32(second_sums[k], _mm256_madd_epi16(v_low, v_low));
                        second_sums[k] = _mm256_add_epi32(second_sums[k], _mm256_madd_epi16(v_high, v_high));
                    }
                }
            }
        }
        for (std::size_t k = 0; k != n_ak; ++k) {
            first[k] += sum_lanes_(first_sums[k]);
            second[k] += sum_lanes_(second_sums[k]);
        }
    }
    for (std::size_t k = 0; k != n_ak; ++k)
        for (std::size_t i = full; i != count; ++i) {
            std::int32_t const x = static_cast<signed char>(q[i]), y = static_cast<signed char>(v[k][i]);
            if constexpr (sums_ak == i8_sums_t::differences_k) {
                first[k] += (x - y) * (x - y);
            } else {
                first[k] += x * y;
                if constexpr (sums_ak == i8_sums_t::products_and_squares_k)
                    second[k] += y * y;
            }
        }
}

/// Four vectors at a time while there are four, then one by one;
/// `finish(first, second, i)` makes vector i's distance of its sums.
template <i8_sums_t sums_ak, typename finish_at>
void i8_batch_(void const* query, void const* const* vectors, std::size_t count, std::size_t elements,
               float* distances, finish_at const& finish) noexcept {
    auto const q = static_cast<unsigned char const*>(query);
    std::int64_t first[4], second[4];
    std::size_t k = 0;
    for (; count - k >= 4; k += 4) {
        i8_sums_<sums_ak, 4>(q, vectors + k, elements, first, second);
#pragma GCC unroll 16
        for (std::size_t j = 0; j != 4; ++j)
            distances[k + j] = finish(first[j], second[j], k + j);
    }
    for (; k != count; ++k) {
        i8_sums_<sums_ak, 1>(q, vectors + k, elements, first, second);
        distances[k] = finish(first[0], second[0], k);
    }
}

struct l2sq_i8_finish_t {
    float operator()(std::int64_t sum, std::int64_t, std::size_t) const noexcept { return static_cast<float>(sum); }
};

/// Minus the dot product, as the walk over quantised codes measures.
struct dot_i8_finish_t {
    float operator()(std::int64_t sum, std::int64_t, std::size_t) const noexcept { return -static_cast<float>(sum); }
};

/// The float cosine of the sums, with the serial routine's zero-vector rules.
float cos_i8_of_(float ab, float a2, float b2) noexcept {
    if (a2 == 0 && b2 == 0)
        return 0;
    if (a2 == 0 || b2 == 0)
        return 1;
    return 1.0f - ab / (__builtin_sqrtf(a2) * __builtin_sqrtf(b2));
}

struct cos_i8_finish_t {
    float a2;
    float operator()(std::int64_t ab_sum, std::int64_t b2_sum, std::size_t) const noexcept {
        return cos_i8_of_(static_cast<float>(ab_sum), a2, static_cast<float>(b2_sum));
    }
};

/// The same with every vector's sum of squares given.
struct cos_i8_given_finish_t {
    float a2;
    double const* squares;
    float operator()(std::int64_t ab_sum, std::int64_t, std::size_t i) const noexcept {
        return cos_i8_of_(static_cast<float>(ab_sum), a2, static_cast<float>(squares[i]));
    }
};

void l2sq_i8_(void const* query, void const* const* vectors, std::size_t count, std::size_t elements,
              float* distances) noexcept {
    i8_batch_<i8_sums_t::differences_k>(query, vectors, count, elements, distances, l2sq_i8_finish_t{});
}

void cos_i8_(void const* query, void const* const* vectors, std::size_t count, std::size_t elements,
             float* distances) noexcept {
    std::int64_t a2, unused;
    i8_sums_<i8_sums_t::products_and_squares_k, 1>(static_cast<unsigned char const*>(query), &query, elements, &a2,
                                                    &unused);
    i8_batch_<i8_sums_t::products_and_squares_k>(query, vectors, count, elements, distances,
                                                 cos_i8_finish_t{static_cast<float>(a2)});
}

void cos_i8_given_(void const* query, double query_squares, void const* const* vectors, double const* squares,
                   std::size_t count, std::size_t elements, float* distances) noexcept {
    i8_batch_<i8_sums_t::products_k>(query, vectors, count, elements, distances,
                                     cos_i8_given_finish_t{static_cast<float>(query_squares), squares});
}

void dot_i8_(void const* query, void const* const* vectors, std::size_t count, std::size_t elements,
             float* distances) noexcept {
    i8_batch_<i8_sums_t::products_k>(query, vectors, count, elements, distances, dot_i8_finish_t{});
}

/// Set bits of every byte, by nibble lookup, summed into four 64-bit lanes.
__m256i popcount_bytes_(__m256i bytes) noexcept {
    __m256i const table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, //
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    __m256i const nibble = _mm256_set1_epi8(0x0F);
    __m256i const low = _mm256_shuffle_epi8(table, _mm256_and_si256(bytes, nibble));
    __m256i const high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    return _mm256_add_epi8(low, high);
}

std::uint64_t sum_u64_(__m256i sums) noexcept {
    alignas(32) std::uint64_t parts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), sums);
    return parts[0] + parts[1] + parts[2] + parts[3];
}

unsigned popcount_byte_(unsigned byte) noexcept {
    byte = (byte & 0x55u) + ((byte >> 1) & 0x55u);
    byte = (byte & 0x33u) + ((byte >> 2) & 0x33u);
    return (byte & 0x0Fu) + (byte >> 4);
}

/// The bit counts of one pair: `first` and `second` as the bit metric needs them.
enum class bit_counts_t { differing_k, shared_and_united_k, shared_and_total_k };

template <bit_counts_t counts_ak>
void bit_counts_(unsigned char const* a, unsigned char const* b, std::size_t count, std::uint64_t& first,
                 std::uint64_t& second) noexcept {
    std::size_t const full = count - count % 32;
    __m256i first_sums = _mm256_setzero_si256(), second_sums = _mm256_setzero_si256();
    __m256i const zero = _mm256_setzero_si256();
    for (std::size_t i = 0; i != full; i += 32) {
        __m256i const x = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(a + i));
        __m256i const y = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(b + i));
        if constexpr (counts_ak == bit_counts_t::differing_k) {
            first_sums = _mm256_add_epi64(first_sums, _mm256_sad_epu8(popcount_bytes_(_mm256_xor_si256(x, y)), zero));
        } else {
            first_sums = _mm256_add_epi64(first_sums, _mm256_sad_epu8(popcount_bytes_(_mm256_and_si256(x, y)), zero));
            // At most 16 per byte for the total: no byte overflows before the sum.
            __m256i const other = counts_ak == bit_counts_t::shared_and_united_k
                                      ? popcount_bytes_(_mm256_or_si256(x, y))
                                      : _mm256_add_epi8(popcount_bytes_(x), popcount_bytes_(y));
            second_sums = _mm256_add_epi64(second_sums, _mm256_sad_epu8(other, zero));
        }
    }
    first = sum_u64_(first_sums);
    second = sum_u64_(second_sums);
    for (std::size_t i = full; i != count; ++i) {
        unsigned const x = a[i], y = b[i];
        if constexpr (counts_ak == bit_counts_t::differing_k) {
            first += popcount_byte_(x ^ y);
        } else {
            first += popcount_byte_(x & y);
            second += counts_ak == bit_counts_t::shared_and_united_k ? popcount_byte_(x | y)
                                                                     : popcount_byte_(x) + popcount_byte_(y);
        }
    }
}

template <bit_counts_t counts_ak>
void bit_kernel_(void const* query, void const* const* vectors, std::size_t count, std::size_t elements,
                 float* distances) noexcept {
    auto const q = static_cast<unsigned char const*>(query);
    for (std::size_t k = 0; k != count; ++k) {
        std::uint64_t first, second;
        bit_counts_<counts_ak>(q, static_cast<unsigned char const*>(vectors[k]), elements, first, second);
        // Counts below 2^24 convert exactly, as the serial binary32 sums stay exact.
        float const shared = static_cast<float>(first), other = static_cast<float>(second);
        if constexpr (counts_ak == bit_counts_t::differing_k)
            distances[k] = static_cast<float>(first);
        else if constexpr (counts_ak == bit_counts_t::shared_and_united_k)
            distances[k] = 1.0f - shared / other;
        else
            distances[k] = 1.0f - (shared + shared) / other;
    }
}

/// Four queries against two registers of rows: eight accumulators, the two
/// rows, a query and a difference fit the sixteen registers.
using exact_f32_t = lanes::exact_kernels_gt<avx2_blocks::ymm_f32_ops_t, 4, 2>;
using exact_f64_t = lanes::exact_kernels_gt<avx2_blocks::ymm_f64_ops_t, 4, 2>;

constexpr kernel_set_t avx2_set_of_() noexcept {
    kernel_set_t set{"avx2", {}};
    lanes::put_float_kernels<avx2_blocks::ymm_f32_ops_t, avx2_blocks::ymm_f64_ops_t>(set);
    lanes::exact_table_gt<exact_f32_t, exact_f64_t>::put(set);
    set.kernels[static_cast<std::size_t>(kernel_slot_t::cos_i8_k)] = &cos_i8_;
    set.kernels[static_cast<std::size_t>(kernel_slot_t::l2sq_i8_k)] = &l2sq_i8_;
    set.cosine[static_cast<std::size_t>(kernel_slot_t::cos_i8_k)] = &cos_i8_given_;
    set.kernels[static_cast<std::size_t>(kernel_slot_t::hamming_b1x8_k)] = &bit_kernel_<bit_counts_t::differing_k>;
    set.kernels[static_cast<std::size_t>(kernel_slot_t::tanimoto_b1x8_k)] =
        &bit_kernel_<bit_counts_t::shared_and_united_k>;
    set.kernels[static_cast<std::size_t>(kernel_slot_t::sorensen_b1x8_k)] =
        &bit_kernel_<bit_counts_t::shared_and_total_k>;
    set.dot_i8 = &dot_i8_;
    return set;
}

// Evaluated by the compiler: the set is data, and none of this file's code
// runs before the processor is known to have AVX2.
constexpr kernel_set_t avx2_set_ = avx2_set_of_();

QUORVEX_KERNEL_BODY_END

namespace ostra::quorvex::QUORVEX_KERNEL_TARGET {

kernel_set_t const* kernel_set() noexcept {
    // With FMA the blocked exact-search kernels issue half their squared-L2
    // subtractions on the multiply pipes, and with AVX-VNNI the code rows
    // take one product a byte; each set with them is built at its first
    // call, which comes only where they run (as `processor_features()`
    // reports it at the call).
    auto const with = [](bool fma, bool vnni) noexcept {
        kernel_set_t set = avx2_set_;
        if (fma)
            kernels_avx2fma::put_exact_kernels(set);
        if (vnni)
            kernels_avxvnni::put_code_kernels(set);
        return set;
    };
    processor_features_t const features = processor_features();
    if (features.fma && features.avxvnni) {
        static kernel_set_t const with_both = with(true, true);
        return &with_both;
    }
    if (features.fma) {
        static kernel_set_t const with_fma = with(true, false);
        return &with_fma;
    }
    if (features.avxvnni) {
        static kernel_set_t const with_vnni = with(false, true);
        return &with_vnni;
    }
    return &avx2_set_;
}

} // namespace ostra::quorvex::QUORVEX_KERNEL_TARGET

QUORVEX_KERNEL_TARGET_END

#endif
