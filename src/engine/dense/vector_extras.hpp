#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/metrics/metric_punned.hpp"

namespace ostra::quorvex {

/// What the dense index keeps beside each stored vector, in the vector's
/// extras (`vector_store_t`), and at which offset: each kind of extra has an
/// offset of its own, so that several sit side by side. Extras are derived
/// from the vector alone, written before the vector is published and never
/// saved; a store read from a stream makes them again, and a viewed one as
/// each vector is first measured.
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

    /// Marks the sum of squares in `extras` as not yet summed, for vectors
    /// that are summed only when first measured (a view's): opening a view
    /// then reads none of its vectors.
    void forget(std::byte* extras) const noexcept {
        if (has_squares())
            __atomic_store_n(squares_word_(extras), unknown_squares_, __ATOMIC_RELAXED);
    }

    /// The sum of squares of `vector`, kept in `extras`; needs `has_squares()`.
    /// One that was forgotten is summed now and kept: every thread that races
    /// to sum it writes the same bits.
    double squares(metric_punned_t const& metric, std::byte const* vector, std::byte const* extras) const noexcept {
        std::uint64_t* const word = squares_word_(const_cast<std::byte*>(extras));
        std::uint64_t bits = __atomic_load_n(word, __ATOMIC_RELAXED);
        double squares;
        if (bits != unknown_squares_) {
            std::memcpy(&squares, &bits, sizeof squares);
            return squares;
        }
        squares = metric.squares(vector);
        std::memcpy(&bits, &squares, sizeof bits);
        __atomic_store_n(word, bits, __ATOMIC_RELAXED);
        return squares;
    }

  private:
    /// A NaN whose payload no sum of binary32 or narrower scalars carries; a
    /// binary64 vector holding this very NaN is merely summed at every use.
    static constexpr std::uint64_t unknown_squares_ = ~std::uint64_t(0);

    /// Extras are 8-byte aligned: blocks and the array by slot both are.
    std::uint64_t* squares_word_(std::byte* extras) const noexcept {
        return reinterpret_cast<std::uint64_t*>(extras + squares_offset);
    }
};

} // namespace ostra::quorvex
