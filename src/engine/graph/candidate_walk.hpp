#pragma once

#include <cstddef>
#include <cstdint>

// What an insertion walks on while it looks for the candidates of its links.
// By default that is the metric it links with. A cheaper one (integer sums
// over codes of the vectors) may walk instead: the candidates it finds are
// then ranked again by the linking metric before any link is chosen, so that
// links, their order and the distances kept with them are the linking
// metric's.

namespace ostra::quorvex {

namespace detail {
/// The insertion walks on the metric it links with.
struct linking_walk_t {};

/// A level whose walk did not tell the nearest apart is searched again on
/// the linking metric, which costs more than searching it so at once. A
/// context's doubt grows by `walk_doubt_step` with every such level and
/// shrinks by one with every other; from `walk_doubt_skip` on, levels are
/// searched on the linking metric alone, each lowering it by one, so that
/// the walk is tried again every few levels and taken up again where it
/// serves.
inline constexpr std::uint32_t walk_doubt_step = 4;
inline constexpr std::uint32_t walk_doubt_skip = 12;
inline constexpr std::uint32_t walk_doubt_limit = 16;
} // namespace detail

/// The insertion walks on `metric`, measuring `first` (the new vector as that
/// metric reads it) against stored slots; `metric(first, slot)` and
/// `metric.batch(first, slots, count, distances)` as the graph's metrics.
template <typename metric_at> struct candidate_walk_gt {
    std::byte const* first;
    metric_at const* metric;
};

} // namespace ostra::quorvex
