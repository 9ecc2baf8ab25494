#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/memory/owned_array.hpp"
#include "engine/metrics/code_metric.hpp"

namespace ostra::quorvex {

/// Per-dimension scalar quantisation of binary32 vectors into signed bytes,
/// trained on the ranges of the vectors it observes. One scale serves every
/// dimension, so that the codes' integer distance stays proportional to the
/// real one wherever nothing is rounded or clamped:
///
///  - `shifted_k` (squared L2): dimension d codes round((x - low_d) / scale)
///    - 128, scale = the widest range / 255; integer data with a range of 255
///    (pixels) code exactly.
///  - `symmetric_k` (inner product): round(x / scale), scale = the largest
///    magnitude / 127, in [-127, 127].
///  - `unit_k` (cosine): the vector divided by its norm first, then as
///    `shifted_k`; a zero vector codes as the origin. The squared L2 of unit
///    vectors is 2 - 2 cos, so their codes rank as the cosine does, and the
///    per-dimension offsets spend all 256 steps on data of one sign.
///
/// Training is a minimum and a maximum per dimension, independent of the
/// order of the vectors. Values outside the trained range are clamped to it;
/// NaN codes as the range's low end. Every operation is serial binary32
/// arithmetic: the same codes on every processor.
class scalar_quantizer_t {
  public:
    enum class rule_t : std::uint8_t { shifted_k, symmetric_k, unit_k };

    /// Forgets any training and prepares for `dimensions`; false without memory.
    bool start(rule_t rule, std::size_t dimensions) noexcept;
    /// Widens the ranges by `row`, `dimensions` values.
    void observe(float const* row) noexcept;
    /// Widens the ranges by those `other`, of the same rule and dimensions,
    /// observed, as if this one had observed its vectors too.
    void merge(scalar_quantizer_t const& other) noexcept;
    /// Fixes the scale from the ranges observed; with none observed every
    /// vector codes as the middle of an empty range.
    void finish() noexcept;
    /// Writes the `dimensions` codes of `row` into `codes` and returns their
    /// loss: a bound, rounded up, on the Euclidean distance between `row` as
    /// coded (for `unit_k` the exact unit vector) and the point the codes
    /// stand for, low_d + scale (code_d + 128) in every dimension d (scale
    /// code_d for `symmetric_k`). With `rounded` the bound also covers a row
    /// that was rounded to binary32 from binary64. Exactly 0 when that point
    /// is the row itself (never for `unit_k`); infinite for rows with a value
    /// that is not finite and, for `unit_k`, for a zero row.
    float encode(float const* row, std::int8_t* codes, bool rounded = false) const noexcept;
    /// The one step between codes of every dimension.
    float scale() const noexcept { return scale_; }
    /// True for `shifted_k` training whose scale is a power of two and whose
    /// every low end is a whole number of steps: the points codes stand for
    /// are then exact binary32 multiples of the scale, and their differences
    /// too, so that two rows without loss have as squared L2 exactly scale^2
    /// times their code distance while that stays below 2^24.
    bool on_grid() const noexcept { return on_grid_; }

    /// Vectors observed since `start`.
    std::size_t observed() const noexcept { return observed_; }
    std::size_t dimensions() const noexcept { return dimensions_; }
    /// How codes of this rule are measured.
    code_distance_t distance() const noexcept {
        return rule_ == rule_t::symmetric_k ? code_distance_t::dot_k : code_distance_t::l2sq_k;
    }

  private:
    /// The norm `unit_k` divides by; 0 for a zero vector.
    float norm_(float const* row) const noexcept;
    /// The loss of `codes` for `row`, whose norm, for `unit_k`, is `norm`.
    float loss_(float const* row, std::int8_t const* codes, float norm, bool rounded) const noexcept;
    /// Dimension `d` of `row` as coded: divided by `norm` for `unit_k`, 0 for
    /// a zero vector there.
    float value_(float const* row, std::size_t d, float norm) const noexcept {
        if (rule_ != rule_t::unit_k)
            return row[d];
        return norm > 0 ? row[d] / norm : 0.0f;
    }

    rule_t rule_ = rule_t::shifted_k;
    std::size_t dimensions_ = 0;
    std::size_t observed_ = 0;
    owned_array_gt<float> low_;
    owned_array_gt<float> high_;
    float scale_ = 1;
    bool on_grid_ = false;
};

} // namespace ostra::quorvex
