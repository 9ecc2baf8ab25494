#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/candidate.hpp"

// Distances from the candidates a diversity selection keeps to the
// candidates after them, measured ahead in batches. Most candidates are
// rejected by one of the first few kept, so measuring each candidate against
// all the kept ones at its turn fills a batch mostly with pairs the rule never
// reads, and costs one batch per candidate. Measured the other way round,
// from one kept candidate to the next later candidates it may still have to
// judge, a batch fills its lanes with pairs that are mostly read, and a kept
// candidate needs few batches. Only a metric that gives (a, b) and (b, a) the
// same bits may be measured so.

namespace ostra::quorvex {

namespace detail {
/// Later candidates one batch measures from a kept one: a full register of
/// the widest kernels.
inline constexpr std::size_t selection_window = 16;
/// Kept candidates that measure ahead; a selection that keeps more measures
/// each later candidate against the rest at its turn.
inline constexpr std::size_t selection_windowed_kept = 32;
} // namespace detail

/// One window per kept candidate, by the order they were kept: the positions
/// (in the selection's candidate list) of the later candidates it was
/// measured against, ascending, with their distances. Positions are those
/// the candidates had when the selection began: a selection compacts kept
/// ones only into positions it has already passed.
class selection_windows_t {
  public:
    using slot_t = std::uint32_t;

    /// Windows over `candidates`, `count` of them, of which none is measured yet.
    selection_windows_t(candidate_t const* candidates, std::size_t count) noexcept
        : candidates_(candidates), count_(count) {}

    /// The distance from kept candidate `kept`, whose slot is `kept_slot`, to
    /// the candidate at `position`. The positions asked of one kept
    /// candidate only grow. When its window does not hold `position`, a new
    /// one is measured from `position` on, over the later candidates that no
    /// kept one before `kept` is already known to reject; `measured` counts
    /// the distances taken.
    template <typename metric_at>
    float distance(std::size_t kept, slot_t kept_slot, std::size_t position, metric_at& metric,
                   std::uint64_t& measured) noexcept {
        float found = 0;
        if (look_up_(kept, position, found))
            return found;
        fill_(kept, kept_slot, position, metric, measured);
        look_up_(kept, position, found);
        return found;
    }

  private:
    struct window_t {
        std::uint32_t positions[detail::selection_window];
        float distances[detail::selection_window];
        std::uint32_t size = 0;
        std::uint32_t cursor = 0;
    };

    bool look_up_(std::size_t kept, std::size_t position, float& found) noexcept {
        window_t& window = windows_[kept];
        while (window.cursor != window.size && window.positions[window.cursor] < position)
            ++window.cursor;
        if (window.cursor == window.size || window.positions[window.cursor] != position)
            return false;
        found = window.distances[window.cursor];
        return true;
    }

    template <typename metric_at>
    void fill_(std::size_t kept, slot_t kept_slot, std::size_t position, metric_at& metric,
               std::uint64_t& measured) noexcept {
        window_t& window = windows_[kept];
        slot_t slots[detail::selection_window];
        // Where each earlier window's scan stands; positions only grow.
        std::uint32_t scans[detail::selection_windowed_kept];
        for (std::size_t earlier = 0; earlier != kept; ++earlier)
            scans[earlier] = windows_[earlier].cursor;
        std::uint32_t size = 0;
        // The asked position first, whatever is known of it: it is being judged.
        for (std::size_t later = position; later != count_ && size != detail::selection_window; ++later) {
            bool rejected = false;
            float const distance = candidates_[later].distance;
            for (std::size_t earlier = 0; earlier != kept && later != position && !rejected; ++earlier) {
                window_t const& other = windows_[earlier];
                std::uint32_t& scan = scans[earlier];
                while (scan != other.size && other.positions[scan] < later)
                    ++scan;
                rejected = scan != other.size && other.positions[scan] == later && distance > other.distances[scan];
            }
            if (rejected)
                continue;
            window.positions[size] = static_cast<std::uint32_t>(later);
            slots[size++] = candidates_[later].slot;
        }
        measure_slots(metric, kept_slot, slots, size, window.distances);
        measured += size;
        window.size = size;
        window.cursor = 0;
    }

    candidate_t const* candidates_;
    std::size_t count_;
    window_t windows_[detail::selection_windowed_kept];
};

} // namespace ostra::quorvex
