#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/dense/vector_store.hpp"
#include "engine/graph/batch_measure.hpp"
#include "engine/metrics/metric_punned.hpp"

namespace ostra::quorvex {

/// What the graph measures with: the metric over the vectors of a store,
/// keeping the argument order the graph uses. The batch forms give every slot
/// exactly the distance the pair form gives it, in one call of the metric's
/// batch. A slot still being inserted has no vector yet: it is as far as can be.
struct stored_vector_metric_t {
    using slot_t = vector_store_t::slot_t;

    /// The vectors measured.
    vector_store_t const* store;
    /// The metric they are measured with.
    metric_punned_t const* metric;

    /// The distance from `vector`, in the stored kind, to the vector of `slot`.
    float operator()(std::byte const* vector, slot_t slot) const noexcept {
        std::byte const* stored = store->vector_at(slot);
        return stored ? (*metric)(vector, stored) : unreached_();
    }
    /// The distance from the vector of `a` to that of `b`.
    float operator()(slot_t a, slot_t b) const noexcept {
        std::byte const* first = store->vector_at(a);
        std::byte const* second = store->vector_at(b);
        return first && second ? (*metric)(first, second) : unreached_();
    }

    /// Hints that `slot` is measured soon: its table entry, which the
    /// measuring reads before the vector, is fetched meanwhile.
    void prefetch(slot_t slot) const noexcept { store->prefetch_entry(slot); }

    /// Whether (a, b) and (b, a) measure the same bits.
    bool symmetric() const noexcept { return metric->symmetric(); }

    /// `distances[i]` = (*this)(vector, slots[i]) for every i below `count`.
    void batch(std::byte const* vector, slot_t const* slots, std::size_t count, float* distances) const noexcept {
        measure_(vector, slots, count, distances);
    }
    /// `distances[i]` = (*this)(first, slots[i]) for every i below `count`.
    void batch(slot_t first, slot_t const* slots, std::size_t count, float* distances) const noexcept {
        std::byte const* stored = store->vector_at(first);
        if (stored)
            return measure_(stored, slots, count, distances);
        for (std::size_t i = 0; i != count; ++i)
            distances[i] = unreached_();
    }

  private:
    static float unreached_() noexcept { return std::numeric_limits<float>::infinity(); }

    void measure_(std::byte const* first, slot_t const* slots, std::size_t count, float* distances) const noexcept {
        constexpr std::size_t run_limit = detail::measure_batch_slots;
        void const* stored[run_limit];
        for (std::size_t done = 0; done != count;) {
            std::size_t const run = (std::min)(count - done, run_limit);
            std::uint64_t missing = 0;
            // Every row of the run starts loading before the kernel reads
            // the first: the kernel walks them side by side.
            for (std::size_t i = 0; i != run; ++i) {
                stored[i] = store->vector_at(slots[done + i]);
                missing |= std::uint64_t(stored[i] == nullptr) << i;
                __builtin_prefetch(stored[i]);
            }
            if (!missing) {
                metric->batch(first, stored, run, distances + done);
            } else {
                // Rare: only a lock-free walk meets a slot before its vector.
                std::size_t present = 0;
                for (std::size_t i = 0; i != run; ++i)
                    if (!(missing >> i & 1))
                        stored[present++] = stored[i];
                float measured[run_limit];
                metric->batch(first, stored, present, measured);
                present = 0;
                for (std::size_t i = 0; i != run; ++i)
                    distances[done + i] = missing >> i & 1 ? unreached_() : measured[present++];
            }
            done += run;
        }
    }
};

} // namespace ostra::quorvex
