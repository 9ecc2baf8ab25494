#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/metrics/exact_kernels.hpp"

// Batched distance kernels: one query against many stored vectors, every
// stored vector in a SIMD lane of its own. The contract every kernel keeps:
//
//  - It reads `elements` scalars (bytes, for packed bits) from the query and
//    from each `vectors[i]`, i < `count`, at any alignment, and nothing else;
//    it writes `distances[0..count)` and nothing else. `count` and `elements`
//    may be 0.
//  - `distances[i]` has exactly the bits the serial routine of
//    numeric_metrics.hpp / bit_metrics.hpp gives for (query, vectors[i]),
//    NaN payloads excepted. A float sum of a lane therefore runs element after
//    element in index order, with a rounded multiply followed by a rounded
//    add, never fused and never split into partial sums; binary64 vectors sum
//    in binary64 and are rounded to binary32 once, at the end.
//  - A sum of the query alone (the query's squared norm of the cosine) is the
//    same in every lane and may be computed once.
//  - Integer sums (the cosine, squared L2 and Manhattan distance of signed
//    bytes, the popcounts) give the same value in any order, so a kernel may
//    split them freely as long as no partial sum overflows or, in binary32
//    lanes, passes 2^24.
//  - The tanimoto and sorensen routines sum popcounts in binary32, which is
//    exact only below 2^24; their kernels take at most
//    `bit_kernel_max_bytes` bytes, and longer vectors use the serial routine.
//  - Fewer vectors than lanes, and element counts that are not a multiple of
//    a kernel's block, give the same bits as full blocks do.
//  - A kernel holds arithmetic only: no allocation, no locks, no state.
//
// The cosine kernels given sums of squares (`cosine_kernel_t`) keep the same
// contract with the query's and each vector's sum of squares handed in
// rather than summed: `query_squares` and `squares[i]` are the `a2` and `b2`
// the serial routine would sum (the accumulator's value, widened exactly to
// binary64), and the kernel sums only the cross products `ab` of each lane,
// in index order, before the serial routine's ending.

namespace ostra::quorvex {

using batch_kernel_t = void (*)(void const* query, void const* const* vectors, std::size_t count,
                                std::size_t elements, float* distances) noexcept;

/// The cosine of one query against many vectors from their sums of squares.
using cosine_kernel_t = void (*)(void const* query, double query_squares, void const* const* vectors,
                                 double const* squares, std::size_t count, std::size_t elements,
                                 float* distances) noexcept;

/// The (metric, scalar kind) pairs that have batched kernels.
enum class kernel_slot_t : std::uint8_t {
    ip_f64_k,
    ip_f32_k,
    ip_f16_k,
    ip_bf16_k,
    ip_i8_k,
    cos_f64_k,
    cos_f32_k,
    cos_f16_k,
    cos_bf16_k,
    cos_i8_k,
    l2sq_f64_k,
    l2sq_f32_k,
    l2sq_f16_k,
    l2sq_bf16_k,
    l2sq_i8_k,
    hamming_b1x8_k,
    tanimoto_b1x8_k,
    sorensen_b1x8_k,
    manhattan_f64_k,
    manhattan_f32_k,
    manhattan_f16_k,
    manhattan_bf16_k,
    /// Signed bytes in binary32 lanes, exact up to `manhattan_i8_kernel_max_elements`.
    manhattan_i8_k,
    count_k,
    /// The pair is measured by its serial routine, pair after pair.
    none_k = count_k,
};

inline constexpr std::size_t kernel_slots = static_cast<std::size_t>(kernel_slot_t::count_k);

/// True for the kernels whose lanes each run one float sum: a single vector
/// takes them as long as the serial routine takes (one chain of dependent
/// additions either way) and the idle lanes cost extra, so a batch of one
/// goes to the routine. The integer kernels are faster even for one vector.
constexpr bool lane_serial(kernel_slot_t slot) noexcept {
    switch (slot) {
    case kernel_slot_t::cos_i8_k:
    case kernel_slot_t::l2sq_i8_k:
    case kernel_slot_t::hamming_b1x8_k:
    case kernel_slot_t::tanimoto_b1x8_k:
    case kernel_slot_t::sorensen_b1x8_k:
    case kernel_slot_t::none_k: return false;
    default: return true;
    }
}

/// How far ahead of the block it measures a lane-serial kernel asks for
/// each row's next lines. Rows mostly come from memory, all of a batch's at
/// once, and a row takes a lane about as long to measure as its lines take
/// to arrive; a caller that gathers the rows of a batch asks for each row's
/// first `lane_kernel_lead_bytes` (or the whole row, if shorter), so that the
/// kernel's own requests take over where those stop. A hint: no result
/// depends on it.
inline constexpr std::size_t lane_kernel_lead_bytes = 512;

/// 2^20 bytes hold 2^23 bits; the sorensen total counts each bit twice, 2^24.
inline constexpr std::size_t bit_kernel_max_bytes = std::size_t(1) << 20;

/// The Manhattan distance of signed bytes is an integer sum of differences
/// of at most 255 each, which binary32 lanes hold exactly while it stays
/// below 2^24: 65536 x 255 does. Longer vectors use the serial routine.
inline constexpr std::size_t manhattan_i8_kernel_max_elements = std::size_t(1) << 16;

/// The kernels of one instruction set; a null entry means the serial routine.
struct kernel_set_t {
    /// "serial", "avx2" or "avx512".
    char const* name;
    batch_kernel_t kernels[kernel_slots];
    /// The blocked kernels of exact search; a null entry means the batched
    /// kernel (or the serial routine) over a panel of row addresses.
    exact_kernel_t const* exact[kernel_slots] = {};
    /// The cosine kernels given sums of squares, in the cosine slots; a null
    /// entry means the serial cross sum, pair after pair.
    cosine_kernel_t cosine[kernel_slots] = {};
    /// The walk over quantised codes: minus the dot product of signed bytes,
    /// one exact integer converted to binary32 once (`code_dot_i8`); null
    /// means that serial routine.
    batch_kernel_t dot_i8 = nullptr;
    /// The walk over sealed code rows (code_metric.hpp): the query and every
    /// `vectors[i]` are sealed rows of `elements` codes, at most
    /// `code_row_max_dimensions`, and `distances[i]` is what the l2sq_i8
    /// kernels (`code_l2sq`) or `dot_i8` (`code_dot`) give for their codes.
    /// With the rows' sums at hand these take one product of the query's
    /// codes, shifted to unsigned bytes, and the row's per byte:
    /// sum (q + 128) v = sum q v + 128 sum v. Null means the kernels of plain
    /// codes above.
    batch_kernel_t code_l2sq = nullptr;
    batch_kernel_t code_dot = nullptr;
};

/// The set every batch of the process uses: `default_kernel_set()` from the
/// first call on, unless changed since.
kernel_set_t const& active_kernel_set() noexcept;

/// The set that measured fastest, at the first call, on a short probe of the
/// batch sizes a graph produces, among the sets the processor runs (the
/// widest among equals); measured again only if a test hides processor
/// features. Every set gives the same bits: the choice decides speed only.
kernel_set_t const& default_kernel_set() noexcept;

/// Switches the whole process to the named set. False, changing nothing, for
/// an unknown name or a set this build or this processor lacks. Every set
/// gives the same bits, so a batch already running on the previous set is
/// merely slower or faster.
bool change_kernel_set(char const* name) noexcept;

/// True when the processor runs the named set (and the build has it).
bool kernel_set_available(char const* name) noexcept;

/// True for the name of any set, whether or not this processor runs it.
bool kernel_set_known(char const* name) noexcept;

} // namespace ostra::quorvex
