#pragma once

#include <algorithm>
#include <type_traits>

#include "engine/graph/beam_search.hpp"
#include "engine/graph/index.hpp"

// Range queries: the greedy descent of a search, then a level-0 walk whose
// beam never drops a node within the radius, so the walk spreads through the
// whole region the radius covers before it stops.

namespace ostra::quorvex {

namespace detail {

/// The rule of a range walk: a beam of the `limit` closest admitted nodes
/// that never drops a node within `radius`, and `found` collecting, in the
/// order they are met, the admitted nodes within the radius. The beam's
/// bound alone would stop at the nearest `limit` nodes; within the radius
/// the walk goes on.
template <typename accept_at> struct range_rule_gt {
    /// The beam, in ascending distance.
    sorted_buffer_gt<candidate_t>& beam;
    /// Width of the beam, at least 1.
    std::size_t limit;
    /// Distances up to this one are within range.
    float radius;
    /// Which nodes may be found.
    accept_at& accept;
    /// The nodes within range, appended.
    growing_list_gt<candidate_t>& found;

    /// True when the closest node left to expand, at `nearest`, lies beyond
    /// both a full beam and the radius.
    bool stops(float nearest) const noexcept {
        bool const beam_full = beam.size() >= limit;
        float const bound = beam_full ? (std::max)(beam.back().distance, radius) : radius;
        return beam_full && nearest > bound;
    }
    /// True when a node at `distance` enters the frontier.
    bool keeps(float distance) const noexcept {
        return beam.size() < limit || distance < beam.back().distance || distance <= radius;
    }
    /// Offers a node that entered the frontier (if `pushed`) to the beam and
    /// the answer; false when the frontier or the answer could not grow.
    bool meet(std::uint32_t slot, float distance, bool pushed) noexcept {
        if (!accept(slot))
            return pushed;
        beam.insert({distance, slot}, limit);
        if (distance <= radius && !found.append({distance, slot}))
            return false;
        return pushed;
    }
};

} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename accept_at>
graph_search_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::search_radius(
    std::byte const* query, float radius, std::size_t limit, std::size_t thread, metric_at&& metric,
    accept_at&& accept, growing_list_gt<candidate_t>& found) noexcept {
    graph_search_result_t result;
    entry_point_t const entry = entry_point();
    std::size_t const nodes = node_count_.load();
    if (nodes == 0 || entry.top_level < 0 || thread >= contexts_.size())
        return result;
    // As in a search: a beam as wide as the graph keeps all it reaches.
    limit = (std::min)((std::max<std::size_t>)(limit, 1), nodes);
    context_t& context = contexts_[thread];
    std::uint64_t const expanded_before = context.nodes_expanded;
    std::uint64_t const computed_before = context.distances_computed;
    std::size_t const found_before = found.size();
    if (!context.frontier.reserve(limit) || !context.best.reserve(limit)) {
        result.error = out_of_memory_message;
        return result;
    }
    candidate_t const start =
        descend_greedy_(query, entry.slot, entry.top_level, 0, upper_reading_(), metric, context);
    detail::range_rule_gt<std::remove_reference_t<accept_at>> rule{context.best, limit, radius, accept, found};
    bool const complete =
        search_level_(query, start, 0, detail::list_reading_t::unlocked, start.slot, metric, rule, context);
    if (!complete) {
        result.error = out_of_memory_message;
        return result;
    }
    result.count = found.size() - found_before;
    result.nodes_expanded = context.nodes_expanded - expanded_before;
    result.distances_computed = context.distances_computed - computed_before;
    return result;
}

} // namespace ostra::quorvex
