#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/metrics/code_metric.hpp"
#include "engine/metrics/kernel_targets.hpp"
#include "engine/metrics/metric_kernels.hpp"

// The kernels of sealed code rows (code_metric.hpp), written once over an
// instruction set's byte dot product and compiled by each set's file inside
// that set's namespace (see kernel_targets.hpp).
//
// Per byte and row they take one product: p = sum (q + 128) v, the query's
// codes shifted to unsigned bytes by flipping their top bit, against the
// row's signed ones, as the unsigned-by-signed dot products sum it. Then
//
//   sum q v         = p - 128 sum v
//   sum (q - v)^2   = sum q^2 + sum v^2 - 2 p + 256 sum v
//
// with the sums of squares and the sums the rows carry. Every term is an
// integer well inside 32 bits for rows of at most code_row_max_dimensions
// codes (|(q + 128) v| <= 255 x 128 a byte), so lanes may be summed in any
// order and the result is converted to binary32 once, as the serial
// routines do.
//
// The primitives `ops_at` provides:
//   reg_t, block       a register of 32-bit sums; bytes a step reads
//   zero()             a register of zero sums
//   flipped(q)         `block` query bytes from q with their top bits flipped
//   dot(sums, u, v)    sums plus, in each lane, the four products of
//                      unsigned bytes of u and signed bytes at v
//   total(sums)        the sum of the lanes
//   masked_tails       true when the set also provides, for the last bytes
//                      that fill no block, flipped_tail(q, n) and
//                      dot_tail(sums, u, v, n): as above for the first n
//                      bytes, the rest adding nothing; false sums them
//                      one by one

QUORVEX_KERNEL_BODY_BEGIN
namespace code_lanes {

template <typename ops_at> struct code_kernels_gt {
    using reg_t = typename ops_at::reg_t;
    static constexpr std::size_t block = ops_at::block;

    struct sums_t {
        std::int32_t squares;
        std::int32_t sum;
    };

    static sums_t sums_of(void const* row, std::size_t elements) noexcept {
        sums_t sums;
        auto const bytes = static_cast<unsigned char const*>(row) + code_row_sums_offset(elements);
        std::memcpy(&sums.squares, bytes, sizeof sums.squares);
        std::memcpy(&sums.sum, bytes + sizeof sums.squares, sizeof sums.sum);
        return sums;
    }

    /// products[k] = sum (q + 128) v over the `elements` codes of the query
    /// `q` and of the `n_ak` rows at `rows`.
    template <std::size_t n_ak>
    static void products_(unsigned char const* q, void const* const* rows, std::size_t elements,
                          std::int64_t* products) noexcept {
        unsigned char const* v[n_ak];
        reg_t sums[n_ak];
        for (std::size_t k = 0; k != n_ak; ++k) {
            v[k] = static_cast<unsigned char const*>(rows[k]);
            sums[k] = ops_at::zero();
        }
        std::size_t const full = elements - elements % block;
        for (std::size_t i = 0; i != full; i += block) {
            reg_t const u = ops_at::flipped(q + i);
            for (std::size_t k = 0; k != n_ak; ++k)
                sums[k] = ops_at::dot(sums[k], u, v[k] + i);
        }
        std::size_t const left = elements - full;
        if constexpr (ops_at::masked_tails) {
            if (left) {
                reg_t const u = ops_at::flipped_tail(q + full, left);
                for (std::size_t k = 0; k != n_ak; ++k)
                    sums[k] = ops_at::dot_tail(sums[k], u, v[k] + full, left);
            }
        }
        for (std::size_t k = 0; k != n_ak; ++k) {
            products[k] = ops_at::total(sums[k]);
            if constexpr (!ops_at::masked_tails)
                for (std::size_t i = full; i != elements; ++i)
                    products[k] += std::int32_t(q[i] ^ 0x80u) * std::int32_t(static_cast<signed char>(v[k][i]));
        }
    }

    template <bool l2sq_ak>
    static float finish_(std::int64_t product, std::int64_t query_squares, sums_t row) noexcept {
        std::int64_t const row_sum = row.sum;
        if constexpr (l2sq_ak)
            return static_cast<float>(query_squares + row.squares - 2 * product + 256 * row_sum);
        else
            return -static_cast<float>(product - 128 * row_sum);
    }

    template <bool l2sq_ak, std::size_t n_ak>
    static void rows_(unsigned char const* q, std::int64_t query_squares, void const* const* rows,
                      std::size_t elements, float* distances) noexcept {
        std::int64_t products[n_ak];
        products_<n_ak>(q, rows, elements, products);
        for (std::size_t k = 0; k != n_ak; ++k)
            distances[k] = finish_<l2sq_ak>(products[k], query_squares, sums_of(rows[k], elements));
    }

    /// Eight rows at a time, so that as many sums are in flight as the
    /// adders take, then four, two and one.
    template <bool l2sq_ak>
    static void batch(void const* query, void const* const* rows, std::size_t count, std::size_t elements,
                      float* distances) noexcept {
        auto const q = static_cast<unsigned char const*>(query);
        std::int64_t const query_squares = l2sq_ak ? sums_of(query, elements).squares : 0;
        std::size_t k = 0;
        for (; count - k >= 8; k += 8)
            rows_<l2sq_ak, 8>(q, query_squares, rows + k, elements, distances + k);
        if (count - k >= 4) {
            rows_<l2sq_ak, 4>(q, query_squares, rows + k, elements, distances + k);
            k += 4;
        }
        if (count - k >= 2) {
            rows_<l2sq_ak, 2>(q, query_squares, rows + k, elements, distances + k);
            k += 2;
        }
        if (count - k == 1)
            rows_<l2sq_ak, 1>(q, query_squares, rows + k, elements, distances + k);
    }

    static void put(kernel_set_t& set) noexcept {
        set.code_l2sq = &batch<true>;
        set.code_dot = &batch<false>;
    }
};

} // namespace code_lanes
QUORVEX_KERNEL_BODY_END
