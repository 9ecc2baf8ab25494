#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/metrics/exact_kernels.hpp"
#include "engine/metrics/kernel_targets.hpp"
#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/scalar_types.hpp"

// The blocked kernels of exact search, written once over an instruction set's
// primitives (those of metric_kernels_lanes.hpp, plus `load` of one register
// from 64-byte aligned memory and, optionally, `sub_on_multiplier`, a
// subtraction with the bits of `sub` that issues on the multiply pipes) and
// compiled by each set's files inside that set's namespace (see
// kernel_targets.hpp), like the batched lane kernels.
//
// A panel holds, for every run of `lanes` rows, the rows' elements transposed
// (element d of the run's rows is one register at d * lanes), then each row's
// sum of squares, then those sums' square roots, then the decoded queries of
// one register block (a query already an aligned array of the accumulator
// type is read in place), their sums of squares and the roots of those.

QUORVEX_KERNEL_BODY_BEGIN
namespace lanes {

enum class exact_metric_t {
    ip_k,
    cos_k,
    l2sq_k,
    /// The integer sums of signed bytes, kept exact in binary32 lanes.
    cos_i8_k,
    l2sq_i8_k,
    /// Sums of absolute differences, of signed bytes too: exact integers in
    /// binary32 lanes up to manhattan_i8_kernel_max_elements.
    manhattan_k,
};

/// `queries_ak` queries against `groups_ak` registers of rows per block.
template <typename ops_at, std::size_t queries_ak, std::size_t groups_ak> struct exact_kernels_gt {
    using reg_t = typename ops_at::reg_t;
    using lane_t = typename ops_at::lane_t;
    static constexpr std::size_t lanes = ops_at::lanes;
    static constexpr std::size_t block = ops_at::block;
    /// Rows of one register block.
    static constexpr std::size_t tile = lanes * groups_ak;
    /// Bytes of packed rows one panel aims at: half a megabyte stays
    /// in the second-level cache of current cores beside the queries.
    static constexpr std::size_t panel_budget = std::size_t(1) << 19;
    static constexpr std::size_t most_tiles = 64;

    static std::size_t panel_rows(std::size_t elements) noexcept {
        std::size_t const tile_bytes = (elements ? elements : 1) * sizeof(lane_t) * tile;
        std::size_t const tiles = panel_budget / tile_bytes;
        return (tiles < 1 ? 1 : tiles > most_tiles ? most_tiles : tiles) * tile;
    }

    static std::size_t panel_bytes(std::size_t elements) noexcept {
        std::size_t const rows = panel_rows(elements);
        return sizeof(lane_t) * (rows * elements + 2 * rows + queries_ak * padded_(elements) + 2 * queries_ak);
    }

    template <typename scalar_at, exact_metric_t metric_ak>
    static void pack(void const* const* rows, std::size_t count, std::size_t elements, void* panel) noexcept {
        constexpr std::size_t block_bytes = block * sizeof(scalar_at);
        constexpr bool norms_wanted = norms_wanted_<metric_ak>();
        std::size_t const capacity = panel_rows(elements);
        lane_t* const packed = static_cast<lane_t*>(panel);
        lane_t* const norms = packed + capacity * elements;
        lane_t* const roots = norms + capacity;
        std::size_t const full = elements - elements % block, used = elements - full;
        // Whole register blocks: the rows past `count` repeat the last one,
        // and their distances are never written.
        std::size_t const runs = (count + tile - 1) / tile * groups_ak;
        for (std::size_t run = 0; run != runs; ++run) {
            unsigned char const* starts[lanes];
#pragma GCC unroll 16
            for (std::size_t k = 0; k != lanes; ++k) {
                std::size_t const row = run * lanes + k;
                starts[k] = static_cast<unsigned char const*>(rows[row < count ? row : count - 1]);
            }
            lane_t* const out = packed + run * elements * lanes;
            reg_t squares = ops_at::zero();
            unsigned char const* at[lanes];
            reg_t columns[block];
            for (std::size_t offset = 0; offset != full; offset += block) {
                ops_at::template columns<scalar_at>(starts, offset * sizeof(scalar_at), columns);
#pragma GCC unroll 16
                for (std::size_t j = 0; j != block; ++j) {
                    ops_at::store(out + (offset + j) * lanes, columns[j]);
                    if constexpr (norms_wanted)
                        squares = ops_at::add(squares, ops_at::mul(columns[j], columns[j]));
                }
            }
            if (used) {
                // Copied out so that nothing past a row is read.
                unsigned char tail[lanes][block_bytes] = {};
                for (std::size_t k = 0; k != lanes; ++k) {
                    std::memcpy(tail[k], starts[k] + full * sizeof(scalar_at), used * sizeof(scalar_at));
                    at[k] = tail[k];
                }
                ops_at::template columns<scalar_at>(at, 0, columns);
                for (std::size_t j = 0; j != used; ++j) {
                    ops_at::store(out + (full + j) * lanes, columns[j]);
                    if constexpr (norms_wanted)
                        squares = ops_at::add(squares, ops_at::mul(columns[j], columns[j]));
                }
            }
            ops_at::store(norms + run * lanes, squares);
            if constexpr (norms_wanted)
                for (std::size_t k = 0; k != lanes; ++k)
                    roots[run * lanes + k] = ops_at::sqrt(norms[run * lanes + k]);
        }
    }

    template <typename scalar_at, exact_metric_t metric_ak>
    static void measure(void* panel, std::size_t count, void const* const* queries, std::size_t query_count,
                        std::size_t elements, float* distances, std::size_t stride) noexcept {
        if (count == 0)
            return;
        std::size_t const capacity = panel_rows(elements), padded = padded_(elements);
        lane_t const* const packed = static_cast<lane_t const*>(panel);
        lane_t const* const norms = packed + capacity * elements;
        lane_t const* const roots = norms + capacity;
        lane_t* const decoded = static_cast<lane_t*>(panel) + capacity * elements + 2 * capacity;
        lane_t* const query_norms = decoded + queries_ak * padded;
        lane_t* const query_roots = query_norms + queries_ak;
        alignas(64) lane_t sums[queries_ak][tile];
        for (std::size_t first = 0; first < query_count; first += queries_ak) {
            std::size_t const taken = query_count - first < queries_ak ? query_count - first : queries_ak;
            lane_t const* query_rows[queries_ak];
            for (std::size_t q = 0; q != queries_ak; ++q)
                query_rows[q] = query_row_<scalar_at>(queries[first + (q < taken ? q : taken - 1)], elements,
                                                      decoded + q * padded);
            if constexpr (norms_wanted_<metric_ak>())
                query_squares_(query_rows, elements, query_norms, query_roots);
            else
                for (std::size_t q = 0; q != 2 * queries_ak; ++q)
                    query_norms[q] = 0;
            for (std::size_t start = 0; start < count; start += tile) {
                block_<metric_ak>(packed + start * elements, elements, query_rows, sums);
                std::size_t const rows = count - start < tile ? count - start : tile;
                for (std::size_t q = 0; q != taken; ++q) {
                    float* const out = distances + (first + q) * stride + start;
                    for (std::size_t r = 0; r != rows; ++r)
                        out[r] = finish_<metric_ak>(sums[q][r], norms[start + r], roots[start + r],
                                                    query_norms[q], query_roots[q]);
                }
            }
        }
    }

  private:
    template <typename ops_bt, typename = void> struct multiplier_subtraction_ : std::false_type {};
    template <typename ops_bt>
    struct multiplier_subtraction_<ops_bt, std::void_t<decltype(sizeof(ops_bt::sub_on_multiplier(reg_t{}, reg_t{})))>>
        : std::true_type {};
    /// Whether the set offers `sub_on_multiplier(a, b)`: a - b with the
    /// subtraction's bits, issued on the multiply pipes.
    static constexpr bool subtracts_on_multiplier_ = multiplier_subtraction_<ops_at>::value;

    static reg_t sub_on_multiplier_(reg_t a, reg_t b) noexcept {
        if constexpr (subtracts_on_multiplier_)
            return ops_at::sub_on_multiplier(a, b);
        else
            return ops_at::sub(a, b);
    }

    static std::size_t padded_(std::size_t elements) noexcept { return (elements + block - 1) / block * block; }

    template <exact_metric_t metric_ak> static constexpr bool norms_wanted_() noexcept {
        return metric_ak != exact_metric_t::ip_k && metric_ak != exact_metric_t::l2sq_k &&
               metric_ak != exact_metric_t::manhattan_k;
    }

    /// The serial sums of squares of the decoded queries of one block and
    /// their roots. Each sum is a chain of dependent additions; the block's
    /// chains run side by side so that their latencies overlap.
    static void query_squares_(lane_t const* const (&query_rows)[queries_ak], std::size_t elements, lane_t* norms,
                               lane_t* roots) noexcept {
        lane_t squares[queries_ak] = {};
        for (std::size_t d = 0; d != elements; ++d)
#pragma GCC unroll 16
            for (std::size_t q = 0; q != queries_ak; ++q)
                squares[q] = squares[q] + query_rows[q][d] * query_rows[q][d];
        for (std::size_t q = 0; q != queries_ak; ++q) {
            norms[q] = squares[q];
            roots[q] = ops_at::sqrt(squares[q]);
        }
    }

    /// The query's elements as lane_t: the query itself when it already is
    /// an aligned array of them, else its decoding into `out`.
    template <typename scalar_at>
    static lane_t const* query_row_(void const* query, std::size_t elements, lane_t* out) noexcept {
        if constexpr (std::is_same_v<scalar_at, lane_t>)
            if (reinterpret_cast<std::uintptr_t>(query) % alignof(lane_t) == 0)
                return static_cast<lane_t const*>(query);
        constexpr std::size_t block_bytes = block * sizeof(scalar_at);
        unsigned char const* const bytes = static_cast<unsigned char const*>(query);
        std::size_t const full = elements - elements % block;
        for (std::size_t offset = 0; offset != full; offset += block)
            ops_at::template decode<scalar_at>(bytes + offset * sizeof(scalar_at), out + offset);
        if (std::size_t const used = elements - full) {
            unsigned char tail[block_bytes] = {};
            std::memcpy(tail, bytes + full * sizeof(scalar_at), used * sizeof(scalar_at));
            ops_at::template decode<scalar_at>(tail, out + full);
        }
        return out;
    }

    /// The sums of one register block: rows first, then the query, as the
    /// routine takes its first and second vectors.
    template <exact_metric_t metric_ak>
    static void block_(lane_t const* packed, std::size_t elements, lane_t const* const (&query_rows)[queries_ak],
                       lane_t (&sums)[queries_ak][tile]) noexcept {
        // The accumulators live in registers only when every loop over them
        // is unrolled, which the pragmas ask for at any optimisation level.
        reg_t acc[queries_ak][groups_ak];
#pragma GCC unroll 16
        for (std::size_t q = 0; q != queries_ak; ++q)
#pragma GCC unroll 16
            for (std::size_t g = 0; g != groups_ak; ++g)
                acc[q][g] = ops_at::zero();
        for (std::size_t d = 0; d != elements; ++d) {
            reg_t row[groups_ak];
#pragma GCC unroll 16
            for (std::size_t g = 0; g != groups_ak; ++g)
                row[g] = ops_at::load(packed + (g * elements + d) * lanes);
#pragma GCC unroll 16
            for (std::size_t q = 0; q != queries_ak; ++q) {
                reg_t const query = ops_at::broadcast(query_rows[q][d]);
#pragma GCC unroll 16
                for (std::size_t g = 0; g != groups_ak; ++g) {
                    if constexpr (metric_ak == exact_metric_t::l2sq_k) {
                        // A subtraction, a multiplication and an addition
                        // each: with every other subtraction on the
                        // multipliers, where the set can, the three share
                        // the adders and multipliers evenly.
                        reg_t const difference = ((q * groups_ak + g) & 1) && subtracts_on_multiplier_
                                                     ? sub_on_multiplier_(row[g], query)
                                                     : ops_at::sub(row[g], query);
                        acc[q][g] = ops_at::add(acc[q][g], ops_at::mul(difference, difference));
                    } else if constexpr (metric_ak == exact_metric_t::manhattan_k) {
                        acc[q][g] = ops_at::add(acc[q][g], ops_at::abs(ops_at::sub(row[g], query)));
                    } else {
                        acc[q][g] = ops_at::add(acc[q][g], ops_at::mul(row[g], query));
                    }
                }
            }
        }
#pragma GCC unroll 16
        for (std::size_t q = 0; q != queries_ak; ++q)
#pragma GCC unroll 16
            for (std::size_t g = 0; g != groups_ak; ++g)
                ops_at::store(sums[q] + g * lanes, acc[q][g]);
    }

    /// One minus the cosine, with the serial routine's zero-vector rules;
    /// `a` and `b` are the roots of the sums of squares, taken once each.
    static lane_t cosine_(lane_t ab, lane_t a2, lane_t a, lane_t b2, lane_t b) noexcept {
        if (a2 == 0 && b2 == 0)
            return 0;
        if (a2 == 0 || b2 == 0)
            return 1;
        return lane_t(1) - ab / (a * b);
    }

    template <exact_metric_t metric_ak>
    static float finish_(lane_t sum, lane_t row2, lane_t row, lane_t query2, lane_t query) noexcept {
        if constexpr (metric_ak == exact_metric_t::ip_k) {
            return static_cast<float>(lane_t(1) - sum);
        } else if constexpr (metric_ak == exact_metric_t::l2sq_k || metric_ak == exact_metric_t::manhattan_k) {
            return static_cast<float>(sum);
        } else if constexpr (metric_ak == exact_metric_t::cos_k) {
            return static_cast<float>(cosine_(sum, row2, row, query2, query));
        } else if constexpr (metric_ak == exact_metric_t::cos_i8_k) {
            // The lanes hold exact integers, which the serial routine's
            // conversions of its 64-bit sums give as the same binary32 values.
            return static_cast<float>(cosine_(sum, row2, row, query2, query));
        } else {
            std::int64_t const total = static_cast<std::int64_t>(row2) + static_cast<std::int64_t>(query2) -
                                       2 * static_cast<std::int64_t>(sum);
            return static_cast<float>(total);
        }
    }
};

/// The longest signed-byte vectors whose integer sums stay exact in binary32:
/// 1024 products of at most 2^14 each sum to at most 2^24.
inline constexpr std::size_t exact_i8_max_elements = 1024;

/// Fills the exact-search slots of `set` with the kernels of one instruction
/// set: the binary64 lanes of `f64_at` (an exact_kernels_gt) for binary64
/// vectors, the binary32 lanes of `f32_at` for the others.
template <typename f32_at, typename f64_at> struct exact_table_gt {
    template <typename kernels_at, typename scalar_at, exact_metric_t metric_ak>
    static constexpr exact_kernel_t make_(std::size_t max_elements) noexcept {
        return {&kernels_at::panel_rows, &kernels_at::panel_bytes,
                &kernels_at::template pack<scalar_at, metric_ak>, &kernels_at::template measure<scalar_at, metric_ak>,
                max_elements};
    }
    static constexpr exact_kernel_t ip_f64 = make_<f64_at, double, exact_metric_t::ip_k>(0);
    static constexpr exact_kernel_t cos_f64 = make_<f64_at, double, exact_metric_t::cos_k>(0);
    static constexpr exact_kernel_t l2sq_f64 = make_<f64_at, double, exact_metric_t::l2sq_k>(0);
    static constexpr exact_kernel_t ip_f32 = make_<f32_at, float, exact_metric_t::ip_k>(0);
    static constexpr exact_kernel_t cos_f32 = make_<f32_at, float, exact_metric_t::cos_k>(0);
    static constexpr exact_kernel_t l2sq_f32 = make_<f32_at, float, exact_metric_t::l2sq_k>(0);
    static constexpr exact_kernel_t ip_f16 = make_<f32_at, f16_bits_t, exact_metric_t::ip_k>(0);
    static constexpr exact_kernel_t cos_f16 = make_<f32_at, f16_bits_t, exact_metric_t::cos_k>(0);
    static constexpr exact_kernel_t l2sq_f16 = make_<f32_at, f16_bits_t, exact_metric_t::l2sq_k>(0);
    static constexpr exact_kernel_t ip_bf16 = make_<f32_at, bf16_bits_t, exact_metric_t::ip_k>(0);
    static constexpr exact_kernel_t cos_bf16 = make_<f32_at, bf16_bits_t, exact_metric_t::cos_k>(0);
    static constexpr exact_kernel_t l2sq_bf16 = make_<f32_at, bf16_bits_t, exact_metric_t::l2sq_k>(0);
    static constexpr exact_kernel_t ip_i8 = make_<f32_at, std::int8_t, exact_metric_t::ip_k>(0);
    static constexpr exact_kernel_t cos_i8 =
        make_<f32_at, std::int8_t, exact_metric_t::cos_i8_k>(exact_i8_max_elements);
    static constexpr exact_kernel_t l2sq_i8 =
        make_<f32_at, std::int8_t, exact_metric_t::l2sq_i8_k>(exact_i8_max_elements);
    static constexpr exact_kernel_t manhattan_f64 = make_<f64_at, double, exact_metric_t::manhattan_k>(0);
    static constexpr exact_kernel_t manhattan_f32 = make_<f32_at, float, exact_metric_t::manhattan_k>(0);
    static constexpr exact_kernel_t manhattan_f16 = make_<f32_at, f16_bits_t, exact_metric_t::manhattan_k>(0);
    static constexpr exact_kernel_t manhattan_bf16 = make_<f32_at, bf16_bits_t, exact_metric_t::manhattan_k>(0);
    static constexpr exact_kernel_t manhattan_i8 =
        make_<f32_at, std::int8_t, exact_metric_t::manhattan_k>(manhattan_i8_kernel_max_elements);

    static constexpr void put(kernel_set_t& set) noexcept {
        auto const put_one = [&set](kernel_slot_t slot, exact_kernel_t const* kernel) {
            set.exact[static_cast<std::size_t>(slot)] = kernel;
        };
        put_one(kernel_slot_t::ip_f64_k, &ip_f64);
        put_one(kernel_slot_t::cos_f64_k, &cos_f64);
        put_one(kernel_slot_t::l2sq_f64_k, &l2sq_f64);
        put_one(kernel_slot_t::ip_f32_k, &ip_f32);
        put_one(kernel_slot_t::cos_f32_k, &cos_f32);
        put_one(kernel_slot_t::l2sq_f32_k, &l2sq_f32);
        put_one(kernel_slot_t::ip_f16_k, &ip_f16);
        put_one(kernel_slot_t::cos_f16_k, &cos_f16);
        put_one(kernel_slot_t::l2sq_f16_k, &l2sq_f16);
        put_one(kernel_slot_t::ip_bf16_k, &ip_bf16);
        put_one(kernel_slot_t::cos_bf16_k, &cos_bf16);
        put_one(kernel_slot_t::l2sq_bf16_k, &l2sq_bf16);
        put_one(kernel_slot_t::ip_i8_k, &ip_i8);
        put_one(kernel_slot_t::cos_i8_k, &cos_i8);
        put_one(kernel_slot_t::l2sq_i8_k, &l2sq_i8);
        put_one(kernel_slot_t::manhattan_f64_k, &manhattan_f64);
        put_one(kernel_slot_t::manhattan_f32_k, &manhattan_f32);
        put_one(kernel_slot_t::manhattan_f16_k, &manhattan_f16);
        put_one(kernel_slot_t::manhattan_bf16_k, &manhattan_bf16);
        put_one(kernel_slot_t::manhattan_i8_k, &manhattan_i8);
    }
};

} // namespace lanes
QUORVEX_KERNEL_BODY_END
