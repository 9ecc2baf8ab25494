#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/metrics/kernel_targets.hpp"
#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/scalar_types.hpp"

// The lane-serial algorithm of the float kernels, written once over an
// instruction set's primitives and compiled by each set's files inside that
// set's namespace (see kernel_targets.hpp), so the instantiations of two sets
// never merge at link time and no baseline caller can end up in wide code.
//
// The primitives `ops_at` provides:
//   reg_t, lane_t      a register of `lanes` accumulators of type lane_t
//   lanes, block       vectors per register; elements per transposed block
//   groups             registers' worth of vectors kept in flight at once
//   columns<s>(rows, offset, cols)   reads `block` scalars of kind s from
//                      `offset` bytes into each of the `lanes` rows and
//                      writes cols[j] = element j of every row
//   decode<s>(run, out)      writes `block` scalars of kind s as lane_t
//   zero, broadcast, add, sub, mul, abs, store, sqrt
//
// A metric added here, with its slots in `put_float_batches`, is in every
// set at once.

QUORVEX_KERNEL_BODY_BEGIN
namespace lanes {

/// `cross_k` is the cosine from given sums of squares: the lanes sum the
/// products alone. `manhattan_k` sums absolute differences; over signed
/// bytes its binary32 sums are exact integers (see
/// manhattan_i8_kernel_max_elements).
enum class lane_metric_t { ip_k, cos_k, l2sq_k, cross_k, manhattan_k };

template <typename ops_at> struct lane_kernels_gt {
    using reg_t = typename ops_at::reg_t;
    using lane_t = typename ops_at::lane_t;
    static constexpr std::size_t lanes = ops_at::lanes;
    static constexpr std::size_t block = ops_at::block;

    template <typename scalar_at, lane_metric_t metric_ak>
    static void batch(void const* query, void const* const* vectors, std::size_t count, std::size_t elements,
                      float* distances) noexcept {
        measure_<scalar_at, metric_ak>(query, 0, vectors, nullptr, count, elements, distances);
    }

    /// The cosine kernel given the query's and every vector's sum of squares.
    template <typename scalar_at>
    static void cosine(void const* query, double query_squares, void const* const* vectors, double const* squares,
                       std::size_t count, std::size_t elements, float* distances) noexcept {
        measure_<scalar_at, lane_metric_t::cross_k>(query, query_squares, vectors, squares, count, elements,
                                                    distances);
    }

  private:
    template <typename scalar_at, lane_metric_t metric_ak>
    static void measure_(void const* query, double query_squares, void const* const* vectors, double const* squares,
                         std::size_t count, std::size_t elements, float* distances) noexcept {
        for (std::size_t done = 0; done < count;) {
            std::size_t const left = count - done;
            std::size_t const wanted = (left + lanes - 1) / lanes;
            std::size_t const groups = wanted < ops_at::groups ? wanted : ops_at::groups;
            std::size_t const taken = groups * lanes < left ? groups * lanes : left;
            run_any_<scalar_at, metric_ak, ops_at::groups>(groups, query, query_squares, vectors + done,
                                                          squares ? squares + done : nullptr, taken, elements,
                                                          distances + done);
            done += taken;
        }
    }

    /// Bytes ahead of the block being measured that each row's line is asked for.
    static constexpr std::size_t prefetch_ahead_ = lane_kernel_lead_bytes;

    template <typename scalar_at, lane_metric_t metric_ak, std::size_t groups_ak>
    static void run_any_(std::size_t groups, void const* query, double query_squares, void const* const* vectors,
                         double const* squares, std::size_t taken, std::size_t elements, float* distances) noexcept {
        if constexpr (groups_ak > 1)
            if (groups < groups_ak)
                return run_any_<scalar_at, metric_ak, groups_ak - 1>(groups, query, query_squares, vectors, squares,
                                                                    taken, elements, distances);
        run_<scalar_at, metric_ak, groups_ak>(query, query_squares, vectors, squares, taken, elements, distances);
    }

    /// Adds element j of the block to every lane's sums, in the serial
    /// routine's operations: `ab` takes the products (ip, cos), the squared
    /// differences (l2sq) or the absolute differences (manhattan), `bb` the
    /// stored vector's squares (cos).
    template <lane_metric_t metric_ak>
    static void step_(reg_t q, reg_t c, reg_t& ab, reg_t& bb) noexcept {
        if constexpr (metric_ak == lane_metric_t::l2sq_k) {
            reg_t const difference = ops_at::sub(q, c);
            ab = ops_at::add(ab, ops_at::mul(difference, difference));
        } else if constexpr (metric_ak == lane_metric_t::manhattan_k) {
            ab = ops_at::add(ab, ops_at::abs(ops_at::sub(q, c)));
        } else {
            ab = ops_at::add(ab, ops_at::mul(q, c));
            if constexpr (metric_ak == lane_metric_t::cos_k)
                bb = ops_at::add(bb, ops_at::mul(c, c));
        }
    }

    /// One block of `used` elements for all groups; `query_block` holds the
    /// decoded query elements, and the block starts `offset` bytes into each
    /// of `rows`. The rows stay where they are and the offset moves: an array
    /// of block addresses rewritten at every block cost more stores and loads
    /// than the block's arithmetic.
    template <typename scalar_at, lane_metric_t metric_ak, std::size_t groups_ak>
    static void block_(lane_t const* query_block, std::size_t used, unsigned char const* const* rows,
                       std::size_t offset, reg_t* ab, reg_t* bb, reg_t& qq) noexcept {
        for (std::size_t g = 0; g != groups_ak; ++g) {
            reg_t columns[block];
            ops_at::template columns<scalar_at>(rows + g * lanes, offset, columns);
            for (std::size_t j = 0; j != used; ++j)
                step_<metric_ak>(ops_at::broadcast(query_block[j]), columns[j], ab[g], bb[g]);
        }
        if constexpr (metric_ak == lane_metric_t::cos_k)
            for (std::size_t j = 0; j != used; ++j) {
                reg_t const q = ops_at::broadcast(query_block[j]);
                qq = ops_at::add(qq, ops_at::mul(q, q));
            }
    }

    /// One minus the cosine, with the serial routine's zero-vector rules.
    static lane_t cosine_(lane_t ab, lane_t a2, lane_t b2) noexcept {
        if (a2 == 0 && b2 == 0)
            return 0;
        if (a2 == 0 || b2 == 0)
            return 1;
        return lane_t(1) - ab / (ops_at::sqrt(a2) * ops_at::sqrt(b2));
    }

    /// Measures `taken` vectors, at most groups_ak * lanes; the lanes past
    /// them repeat the last vector and their results are dropped. The given
    /// sums of squares are read by `cross_k` alone.
    template <typename scalar_at, lane_metric_t metric_ak, std::size_t groups_ak>
    static void run_(void const* query, [[maybe_unused]] double given_query_squares, void const* const* vectors,
                     [[maybe_unused]] double const* given_squares, std::size_t taken, std::size_t elements,
                     float* distances) noexcept {
        constexpr std::size_t width = lanes * groups_ak;
        constexpr std::size_t block_bytes = block * sizeof(scalar_at);
        unsigned char const* starts[width];
        for (std::size_t k = 0; k != width; ++k)
            starts[k] = static_cast<unsigned char const*>(vectors[k < taken ? k : taken - 1]);
        unsigned char const* const query_bytes = static_cast<unsigned char const*>(query);

        reg_t ab[groups_ak], bb[groups_ak];
        for (std::size_t g = 0; g != groups_ak; ++g)
            ab[g] = bb[g] = ops_at::zero();
        reg_t qq = ops_at::zero();

        lane_t query_block[block];
        std::size_t const full = elements - elements % block;
        for (std::size_t offset = 0; offset != full * sizeof(scalar_at); offset += block_bytes) {
            // Rows usually come from memory, all of them at once: asking for
            // each row's line a few lines ahead, once per line, overlaps the
            // misses. A prefetch past a row's end reads nothing.
            if (((offset + prefetch_ahead_) & 63) < block_bytes)
                for (std::size_t k = 0; k != taken; ++k)
                    __builtin_prefetch(starts[k] + offset + prefetch_ahead_);
            ops_at::template decode<scalar_at>(query_bytes + offset, query_block);
            block_<scalar_at, metric_ak, groups_ak>(query_block, block, starts, offset, ab, bb, qq);
        }

        if (std::size_t const used = elements - full) {
            // The last partial block is copied out so that nothing past the
            // vectors is read; the padding's columns are never added.
            std::size_t const offset = full * sizeof(scalar_at), bytes = used * sizeof(scalar_at);
            unsigned char tail[width][block_bytes] = {};
            unsigned char const* rows[width];
            unsigned char query_tail[block_bytes] = {};
            for (std::size_t k = 0; k != width; ++k) {
                std::memcpy(tail[k], starts[k] + offset, bytes);
                rows[k] = tail[k];
            }
            std::memcpy(query_tail, query_bytes + offset, bytes);
            ops_at::template decode<scalar_at>(query_tail, query_block);
            block_<scalar_at, metric_ak, groups_ak>(query_block, used, rows, 0, ab, bb, qq);
        }

        lane_t sums[width], squares[width], query_squares[lanes];
        for (std::size_t g = 0; g != groups_ak; ++g) {
            ops_at::store(sums + g * lanes, ab[g]);
            ops_at::store(squares + g * lanes, bb[g]);
        }
        ops_at::store(query_squares, qq);
        for (std::size_t k = 0; k != taken; ++k) {
            if constexpr (metric_ak == lane_metric_t::ip_k)
                distances[k] = static_cast<float>(lane_t(1) - sums[k]);
            else if constexpr (metric_ak == lane_metric_t::l2sq_k || metric_ak == lane_metric_t::manhattan_k)
                distances[k] = static_cast<float>(sums[k]);
            else if constexpr (metric_ak == lane_metric_t::cross_k)
                distances[k] = static_cast<float>(cosine_(sums[k], static_cast<lane_t>(given_query_squares),
                                                          static_cast<lane_t>(given_squares[k])));
            else
                distances[k] = static_cast<float>(cosine_(sums[k], query_squares[0], squares[k]));
        }
    }
};

/// Fills the slots of the float kernels in `set` with the `batch` templates
/// of `f32_batches_at` (binary32 accumulators, for every kind but binary64)
/// and `f64_batches_at` (binary64 accumulators, for binary64 vectors). The
/// cosine and squared L2 of signed bytes are integer sums and are left as
/// they are; the Manhattan distance of signed bytes is summed in binary32
/// lanes, exactly.
template <typename f32_batches_at, typename f64_batches_at> constexpr void put_float_batches(kernel_set_t& set) noexcept {
    using f32 = f32_batches_at;
    using f64 = f64_batches_at;
    auto const put = [&set](kernel_slot_t slot, batch_kernel_t kernel) {
        set.kernels[static_cast<std::size_t>(slot)] = kernel;
    };
    put(kernel_slot_t::ip_f64_k, &f64::template batch<double, lane_metric_t::ip_k>);
    put(kernel_slot_t::ip_f32_k, &f32::template batch<float, lane_metric_t::ip_k>);
    put(kernel_slot_t::ip_f16_k, &f32::template batch<f16_bits_t, lane_metric_t::ip_k>);
    put(kernel_slot_t::ip_bf16_k, &f32::template batch<bf16_bits_t, lane_metric_t::ip_k>);
    put(kernel_slot_t::ip_i8_k, &f32::template batch<std::int8_t, lane_metric_t::ip_k>);
    put(kernel_slot_t::cos_f64_k, &f64::template batch<double, lane_metric_t::cos_k>);
    put(kernel_slot_t::cos_f32_k, &f32::template batch<float, lane_metric_t::cos_k>);
    put(kernel_slot_t::cos_f16_k, &f32::template batch<f16_bits_t, lane_metric_t::cos_k>);
    put(kernel_slot_t::cos_bf16_k, &f32::template batch<bf16_bits_t, lane_metric_t::cos_k>);
    put(kernel_slot_t::l2sq_f64_k, &f64::template batch<double, lane_metric_t::l2sq_k>);
    put(kernel_slot_t::l2sq_f32_k, &f32::template batch<float, lane_metric_t::l2sq_k>);
    put(kernel_slot_t::l2sq_f16_k, &f32::template batch<f16_bits_t, lane_metric_t::l2sq_k>);
    put(kernel_slot_t::l2sq_bf16_k, &f32::template batch<bf16_bits_t, lane_metric_t::l2sq_k>);
    put(kernel_slot_t::manhattan_f64_k, &f64::template batch<double, lane_metric_t::manhattan_k>);
    put(kernel_slot_t::manhattan_f32_k, &f32::template batch<float, lane_metric_t::manhattan_k>);
    put(kernel_slot_t::manhattan_f16_k, &f32::template batch<f16_bits_t, lane_metric_t::manhattan_k>);
    put(kernel_slot_t::manhattan_bf16_k, &f32::template batch<bf16_bits_t, lane_metric_t::manhattan_k>);
    put(kernel_slot_t::manhattan_i8_k, &f32::template batch<std::int8_t, lane_metric_t::manhattan_k>);
    auto const put_cosine = [&set](kernel_slot_t slot, cosine_kernel_t kernel) {
        set.cosine[static_cast<std::size_t>(slot)] = kernel;
    };
    put_cosine(kernel_slot_t::cos_f64_k, &f64::template cosine<double>);
    put_cosine(kernel_slot_t::cos_f32_k, &f32::template cosine<float>);
    put_cosine(kernel_slot_t::cos_f16_k, &f32::template cosine<f16_bits_t>);
    put_cosine(kernel_slot_t::cos_bf16_k, &f32::template cosine<bf16_bits_t>);
}

/// The same with the lane-serial kernels of one register width for each.
template <typename f32_ops_at, typename f64_ops_at> constexpr void put_float_kernels(kernel_set_t& set) noexcept {
    put_float_batches<lane_kernels_gt<f32_ops_at>, lane_kernels_gt<f64_ops_at>>(set);
}

/// Batches split between two register widths: whole registers of the wide
/// ops, and a rest that fits the narrow register on the narrow ops, so that
/// a small batch, or the end of a large one, pays for no idle wide lanes.
/// Every lane runs the same serial sum whichever width holds it.
template <typename narrow_ops_at, typename wide_ops_at> struct split_kernels_gt {
    template <typename scalar_at, lane_metric_t metric_ak>
    static void batch(void const* query, void const* const* vectors, std::size_t count, std::size_t elements,
                      float* distances) noexcept {
        std::size_t const rest = count % wide_ops_at::lanes;
        std::size_t const wide = rest <= narrow_ops_at::lanes ? count - rest : count;
        if (wide)
            lane_kernels_gt<wide_ops_at>::template batch<scalar_at, metric_ak>(query, vectors, wide, elements,
                                                                             distances);
        if (wide != count)
            lane_kernels_gt<narrow_ops_at>::template batch<scalar_at, metric_ak>(
                query, vectors + wide, count - wide, elements, distances + wide);
    }

    template <typename scalar_at>
    static void cosine(void const* query, double query_squares, void const* const* vectors, double const* squares,
                       std::size_t count, std::size_t elements, float* distances) noexcept {
        std::size_t const rest = count % wide_ops_at::lanes;
        std::size_t const wide = rest <= narrow_ops_at::lanes ? count - rest : count;
        if (wide)
            lane_kernels_gt<wide_ops_at>::template cosine<scalar_at>(query, query_squares, vectors, squares, wide,
                                                                   elements, distances);
        if (wide != count)
            lane_kernels_gt<narrow_ops_at>::template cosine<scalar_at>(
                query, query_squares, vectors + wide, squares + wide, count - wide, elements, distances + wide);
    }
};

} // namespace lanes
QUORVEX_KERNEL_BODY_END
