#pragma once

#include <algorithm>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/index.hpp"

// Range queries: the greedy descent of a search, then a level-0 walk whose
// beam never drops a node within the radius, so the walk spreads through the
// whole region the radius covers before it stops.

namespace ostra::quorvex {

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename accept_at>
graph_search_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::search_radius(
    std::byte const* query, float radius, std::size_t limit, std::size_t thread, metric_at&& metric,
    accept_at&& accept, growing_list_gt<candidate_t>& found) noexcept {
    graph_search_result_t result;
    entry_point_t const entry = entry_point();
    if (node_count_.load() == 0 || entry.top_level < 0 || thread >= contexts_.size())
        return result;
    limit = (std::max<std::size_t>)(limit, 1);
    context_t& context = contexts_[thread];
    std::uint64_t const expanded_before = context.nodes_expanded;
    std::uint64_t const computed_before = context.distances_computed;
    std::size_t const found_before = found.size();
    auto& visited = context.visited;
    auto& frontier = context.frontier;
    auto& beam = context.best;
    if (!frontier.reserve(limit) || !beam.reserve(limit) || !visited.reserve(config_.base_connectivity + 1)) {
        result.error = out_of_memory_message;
        return result;
    }
    slot_t const start = descend_greedy_(query, entry.slot, entry.top_level, 0, metric, context);
    visited.clear();
    frontier.clear();
    beam.clear();

    bool complete = true;
    auto meet = [&](slot_t slot, float distance) noexcept {
        if (!frontier.push({-distance, slot}))
            complete = false;
        if (!accept(slot))
            return;
        beam.insert({distance, slot}, limit);
        if (distance <= radius && !found.append({distance, slot}))
            complete = false;
    };

    ++context.distances_computed;
    visited.insert(start);
    meet(start, metric(query, start));

    std::size_t const capacity = config_.base_connectivity;
    slot_t fresh[detail::measure_batch_slots];
    float distances[detail::measure_batch_slots];
    while (!frontier.empty() && complete) {
        candidate_t const top = frontier.top();
        // The beam's bound alone would stop at the nearest `limit` nodes;
        // within the radius the walk goes on.
        bool const beam_full = beam.size() >= limit;
        float const bound = beam_full ? (std::max)(beam.back().distance, radius) : radius;
        if (beam_full && -top.distance > bound)
            break;
        frontier.pop();
        ++context.nodes_expanded;

        neighbors_ref_t const list = neighbors(node_at(top.slot), 0);
        std::size_t const count = (std::min<std::size_t>)(list.size(), capacity);
        if (!visited.reserve(visited.size() + count)) {
            complete = false;
            break;
        }
        std::size_t const published = published_slots_();
        for (std::size_t i = 0; i != count;) {
            std::size_t run = 0;
            for (; i != count && run != detail::measure_batch_slots; ++i) {
                slot_t const neighbour = list[i];
                if (is_valid_slot_(neighbour, published) && !visited.insert(neighbour))
                    fresh[run++] = neighbour;
            }
            measure_slots(metric, query, fresh, run, distances);
            context.distances_computed += run;
            for (std::size_t j = 0; j != run; ++j) {
                float const distance = distances[j];
                bool const keeps = beam.size() < limit || distance < beam.back().distance || distance <= radius;
                if (keeps)
                    meet(fresh[j], distance);
            }
        }
    }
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
