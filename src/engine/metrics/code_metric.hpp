#pragma once

#include <cstddef>
#include <cstdint>

// Distances between 8-bit codes of quantised vectors, for a graph walk that
// only needs to rank candidates roughly before their exact distances are
// measured. Each distance is one integer sum, exact in any order, converted
// to binary32 once: every kernel set gives the same bits.

namespace ostra::quorvex {

/// What two codes measure.
enum class code_distance_t : std::uint8_t {
    /// The squared Euclidean distance of signed bytes.
    l2sq_k,
    /// Minus the dot product of signed bytes, so that smaller is closer.
    dot_k,
};

/// Minus the dot product of `count` signed bytes at `a` and `b`: the serial
/// reference of every `dot_i8` kernel.
float code_dot_i8(void const* a, void const* b, std::size_t count) noexcept;

/// A sealed code row: the `dimensions` signed bytes of the codes, zero bytes
/// up to the next multiple of four, then two 32-bit integers of the codes,
/// the sum of their squares and their sum, and last a binary32 loss: how far
/// the coded vector may lie from what its codes stand for, for callers that
/// bound exact distances by code distances (kernels do not read it). With
/// the two sums at hand a kernel needs a single product per byte and row
/// (see `code_l2sq` in metric_kernels.hpp). Rows hold at most
/// `code_row_max_dimensions` codes, for which every sum fits in 32 bits.
inline constexpr std::size_t code_row_max_dimensions = 32768;

/// Where the two sums of a sealed row of `dimensions` codes start.
constexpr std::size_t code_row_sums_offset(std::size_t dimensions) noexcept { return (dimensions + 3) / 4 * 4; }
/// Bytes of a sealed row of `dimensions` codes.
constexpr std::size_t code_row_bytes(std::size_t dimensions) noexcept {
    return code_row_sums_offset(dimensions) + 2 * sizeof(std::int32_t) + sizeof(float);
}
/// Writes the padding, the two sums and `loss` after the `dimensions` codes
/// at `row`, at most `code_row_max_dimensions`.
void seal_code_row(void* row, std::size_t dimensions, float loss) noexcept;
/// The loss of the sealed row of `dimensions` codes at `row`.
float code_row_loss(void const* row, std::size_t dimensions) noexcept;

/// Measures codes of `dimensions` signed bytes, through the active kernel set.
struct code_metric_t {
    code_distance_t distance = code_distance_t::l2sq_k;
    std::size_t dimensions = 0;

    /// The distance of the codes at `first` and `second`.
    float operator()(void const* first, void const* second) const noexcept;
    /// `distances[i]` = (*this)(query, vectors[i]) for every i below `count`.
    void batch(void const* query, void const* const* vectors, std::size_t count, float* distances) const noexcept;
    /// The same for a sealed query and sealed rows, which the fastest
    /// kernels need; the same bits as `batch`.
    void batch_sealed(void const* query, void const* const* rows, std::size_t count,
                      float* distances) const noexcept;
    /// Integer sums are symmetric.
    bool symmetric() const noexcept { return true; }
};

} // namespace ostra::quorvex
