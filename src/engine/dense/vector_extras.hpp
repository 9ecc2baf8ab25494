#pragma once

#include <cstddef>
#include <cstring>
#include <limits>

#include "engine/metrics/metric_punned.hpp"

namespace ostra::quorvex {

/// What the dense index keeps beside each stored vector, in the vector's
/// extras (`vector_store_t`), and at which offset: each kind of extra has an
/// offset of its own, so that several sit side by side. Extras are derived
/// from the vector alone, written before the vector is published and never
/// saved; a store read or viewed from a stream makes them again.
///
/// Today's one kind: the cosine's sum of squares of the vector, a binary64
/// value (the accumulator's, widened exactly), so that a distance sums only
/// the cross products.
struct vector_extras_t {
    static constexpr std::size_t absent = std::numeric_limits<std::size_t>::max();

    /// Offset of the sum of squares, `absent` when the vectors keep none.
    std::size_t squares_offset = absent;
    /// Bytes of extras per vector.
    std::size_t bytes = 0;

    /// The extras `metric` measures faster with. Vectors of 0 bytes keep
    /// none: they are stored as no block at all.
    static vector_extras_t for_metric(metric_punned_t const& metric) noexcept {
        vector_extras_t extras;
        if (metric.takes_squares() && metric.bytes_per_vector() != 0) {
            extras.squares_offset = extras.bytes;
            extras.bytes += sizeof(double);
        }
        return extras;
    }

    /// The most extras any metric keeps: the room a load gives every block
    /// before the header that names the metric arrives.
    static constexpr std::size_t most_bytes() noexcept { return sizeof(double); }

    bool has_squares() const noexcept { return squares_offset != absent; }

    /// Writes the extras of `vector`, stored for `metric`'s scalar kind, into
    /// `extras`, `bytes` long.
    void fill(metric_punned_t const& metric, std::byte const* vector, std::byte* extras) const noexcept {
        if (has_squares()) {
            double const squares = metric.squares(vector);
            std::memcpy(extras + squares_offset, &squares, sizeof squares);
        }
    }

    /// The sum of squares kept in `extras`; needs `has_squares()`.
    double squares(std::byte const* extras) const noexcept {
        double squares;
        std::memcpy(&squares, extras + squares_offset, sizeof squares);
        return squares;
    }
};

} // namespace ostra::quorvex
