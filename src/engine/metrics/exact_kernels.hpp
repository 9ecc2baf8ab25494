#pragma once

#include <cstddef>

// Blocked kernels of exact search. A panel of stored rows is packed once:
// decoded to the accumulator type and transposed, so that one register load
// gives element d of `lanes` consecutive rows, with each row's sum of squares
// beside it. Many queries are then measured against the packed panel with a
// register block of several queries times several lane registers, the
// element loop innermost. The contract every kernel keeps:
//
//  - Each accumulator lane runs exactly one sum of the serial routine of
//    numeric_metrics.hpp, element after element in index order, a rounded
//    multiply followed by a rounded add, so that distances[q, r] has the bits
//    the serial routine gives for (row r, query q), NaN payloads excepted.
//    A fused multiply-add appears only as a subtraction, -(b x 1) + a,
//    whose one rounding is that of a - b.
//  - A sum over one vector alone (a row's or a query's squares, for the
//    cosine) is its own accumulator in the serial routine, so it is the same
//    whether computed beside the products or once, apart from them.
//  - The integer sums of signed bytes are exact in any order. Their kernels
//    keep them in binary32 lanes, where every partial sum of at most
//    `max_elements` products of two bytes is an integer below 2^24 and thus
//    exact; longer vectors use the batched kernels.
//  - A kernel holds arithmetic only: the caller owns the panel's memory.

namespace ostra::quorvex {

struct exact_kernel_t {
    /// Rows of one panel for vectors of `elements` scalars: a multiple of the
    /// rows of one register block, and few enough that the packed panel stays
    /// in the core's second-level cache.
    std::size_t (*panel_rows)(std::size_t elements) noexcept;
    /// Bytes of scratch one panel needs: the packed rows, their sums of
    /// squares and the decoded queries of one register block.
    std::size_t (*panel_bytes)(std::size_t elements) noexcept;
    /// Packs `count` rows, at most panel_rows(elements), read at any
    /// alignment at `rows[0..count)`, into `panel`, aligned to 64 bytes.
    void (*pack)(void const* const* rows, std::size_t count, std::size_t elements, void* panel) noexcept;
    /// Measures the `count` packed rows of `panel` against each of
    /// `query_count` queries at `queries[...]` and writes the distance of row
    /// r to query q at distances[q * stride + r], writing nothing else.
    void (*measure)(void* panel, std::size_t count, void const* const* queries, std::size_t query_count,
                    std::size_t elements, float* distances, std::size_t stride) noexcept;
    /// Longest vectors the kernel takes; 0 for no limit.
    std::size_t max_elements;
};

} // namespace ostra::quorvex
