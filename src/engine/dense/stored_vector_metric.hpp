#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/dense/vector_extras.hpp"
#include "engine/dense/vector_store.hpp"
#include "engine/graph/batch_measure.hpp"
#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/metric_punned.hpp"

namespace ostra::quorvex {

/// What the graph measures with: the metric over the vectors of a store,
/// keeping the argument order the graph uses. The batch forms give every slot
/// exactly the distance the pair form gives it, in one call of the metric's
/// batch. A slot still being inserted has no vector yet: it is as far as can be.
///
/// A cosine over vectors that keep their sums of squares sums only the cross
/// products: the stored vectors' sums come from their extras, and that of the
/// one caller's vector the proxy was made for (`known`, the query or the new
/// vector) is summed once, when the proxy is made. Either way the bits are
/// the metric's own.
struct stored_vector_metric_t {
    using slot_t = vector_store_t::slot_t;

    /// The vectors measured.
    vector_store_t const* store;
    /// The metric they are measured with.
    metric_punned_t const* metric;
    /// Where the stored vectors keep their sums of squares; used only when
    /// the metric takes them.
    vector_extras_t extras{};
    /// The caller's vector whose sum of squares is `known_squares`, or null.
    std::byte const* known = nullptr;
    double known_squares = 0;

    /// Measures with `metric` through `store`, whose vectors keep `extras`,
    /// knowing the sum of squares of `vector` (may be null) when it helps.
    static stored_vector_metric_t make(vector_store_t const& store, metric_punned_t const& metric,
                                       vector_extras_t extras, std::byte const* vector = nullptr) noexcept {
        stored_vector_metric_t proxy{&store, &metric};
        if (metric.takes_squares() && extras.has_squares()) {
            proxy.extras = extras;
            if (vector) {
                proxy.known = vector;
                proxy.known_squares = metric.squares(vector);
            }
        }
        return proxy;
    }

    /// The distance from `vector`, in the stored kind, to the vector of `slot`.
    float operator()(std::byte const* vector, slot_t slot) const noexcept {
        std::byte const* stored = store->vector_at(slot);
        if (!stored)
            return unreached_();
        if (squares_kept_())
            return metric->from_squares(vector, squares_of_(vector), stored, stored_squares_(slot, stored));
        return (*metric)(vector, stored);
    }
    /// The distance from the vector of `a` to that of `b`.
    float operator()(slot_t a, slot_t b) const noexcept {
        std::byte const* first = store->vector_at(a);
        std::byte const* second = store->vector_at(b);
        if (!first || !second)
            return unreached_();
        if (squares_kept_())
            return metric->from_squares(first, stored_squares_(a, first), second, stored_squares_(b, second));
        return (*metric)(first, second);
    }

    /// Hints that `slot` is measured soon: its table entry, which the
    /// measuring reads before the vector, is fetched meanwhile.
    void prefetch(slot_t slot) const noexcept { store->prefetch_entry(slot); }

    /// Whether (a, b) and (b, a) measure the same bits.
    bool symmetric() const noexcept { return metric->symmetric(); }

    /// `distances[i]` = (*this)(vector, slots[i]) for every i below `count`.
    void batch(std::byte const* vector, slot_t const* slots, std::size_t count, float* distances) const noexcept {
        measure_(vector, squares_kept_() ? squares_of_(vector) : 0, slots, count, distances);
    }
    /// `distances[i]` = (*this)(first, slots[i]) for every i below `count`.
    void batch(slot_t first, slot_t const* slots, std::size_t count, float* distances) const noexcept {
        std::byte const* stored = store->vector_at(first);
        if (stored)
            return measure_(stored, squares_kept_() ? stored_squares_(first, stored) : 0, slots, count, distances);
        for (std::size_t i = 0; i != count; ++i)
            distances[i] = unreached_();
    }

  private:
    static float unreached_() noexcept { return std::numeric_limits<float>::infinity(); }

    bool squares_kept_() const noexcept { return extras.has_squares(); }
    double squares_of_(std::byte const* vector) const noexcept {
        return vector == known ? known_squares : metric->squares(vector);
    }
    double stored_squares_(slot_t slot, std::byte const* stored) const noexcept {
        return extras.squares(*metric, stored, store->extras_beside(slot, stored));
    }

    /// Runs of the slots measured against `first`, whose sum of squares is
    /// `first_squares` when the stored vectors keep theirs.
    void measure_(std::byte const* first, double first_squares, slot_t const* slots, std::size_t count,
                  float* distances) const noexcept {
        constexpr std::size_t run_limit = detail::measure_batch_slots;
        void const* stored[run_limit];
        double squares[run_limit];
        bool const kept = squares_kept_();
        std::size_t const lead = (std::min)(metric->bytes_per_vector(), lane_kernel_lead_bytes);
        auto const measure = [&](std::size_t n, float* out) noexcept {
            if (kept)
                metric->batch_from_squares(first, first_squares, stored, squares, n, out);
            else
                metric->batch(first, stored, n, out);
        };
        for (std::size_t done = 0; done != count;) {
            std::size_t const run = (std::min)(count - done, run_limit);
            std::uint64_t missing = 0;
            // Every row of the run starts loading before the kernel reads
            // the first: the kernel walks them side by side, asking for each
            // row's lines as far ahead as is asked for here. The kept sums
            // sit just before the rows, mostly in their first lines (or in
            // an array by slot); they are all asked for before the first is
            // read, so that their loads overlap too.
            for (std::size_t i = 0; i != run; ++i) {
                std::byte const* vector = store->vector_at(slots[done + i]);
                stored[i] = vector;
                missing |= std::uint64_t(vector == nullptr) << i;
                for (std::size_t line = 0; line < lead; line += 64)
                    __builtin_prefetch(vector + line);
                if (kept && vector)
                    __builtin_prefetch(store->extras_beside(slots[done + i], vector));
            }
            if (kept)
                for (std::size_t i = 0; i != run; ++i)
                    if (stored[i])
                        squares[i] = stored_squares_(slots[done + i], static_cast<std::byte const*>(stored[i]));
            if (!missing) {
                measure(run, distances + done);
            } else {
                // Rare: only a lock-free walk meets a slot before its vector.
                std::size_t present = 0;
                for (std::size_t i = 0; i != run; ++i)
                    if (!(missing >> i & 1)) {
                        if (kept)
                            squares[present] = squares[i];
                        stored[present++] = stored[i];
                    }
                float measured[run_limit];
                measure(present, measured);
                present = 0;
                for (std::size_t i = 0; i != run; ++i)
                    distances[done + i] = missing >> i & 1 ? unreached_() : measured[present++];
            }
            done += run;
        }
    }
};

} // namespace ostra::quorvex
