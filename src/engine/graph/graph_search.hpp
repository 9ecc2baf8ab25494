#pragma once

#include <algorithm>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/index.hpp"

// Queries: a greedy walk down the upper levels to the node closest to the
// query, then a beam search of level 0 that reads lists without locks.

namespace ostra::quorvex {

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename accept_at>
graph_search_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::search(std::byte const* query,
                                                                                std::size_t k, std::size_t limit,
                                                                                std::size_t thread,
                                                                                metric_at&& metric,
                                                                                accept_at&& accept) noexcept {
    graph_search_result_t result;
    if (k == 0)
        return result;
    entry_point_t const entry = entry_point();
    // Before its first insertion has linked, a graph counts a slot but has no entry.
    if (node_count_.load() == 0 || entry.top_level < 0 || thread >= contexts_.size())
        return result;

    // A beam narrower than k could not hold the results.
    limit = (std::max)(limit, k);
    context_t& context = contexts_[thread];
    std::uint64_t const expanded_before = context.nodes_expanded;
    std::uint64_t const computed_before = context.distances_computed;
    if (!context.frontier.reserve(limit) || !context.best.reserve(limit)) {
        result.error = out_of_memory_message;
        return result;
    }
    slot_t const closest = descend_greedy_(query, entry.slot, entry.top_level, 0, metric, context);
    if (!search_base_level_(query, closest, limit, metric, accept, context)) {
        result.error = out_of_memory_message;
        return result;
    }
    context.best.truncate(k);
    result.count = context.best.size();
    result.nodes_expanded = context.nodes_expanded - expanded_before;
    result.distances_computed = context.distances_computed - computed_before;
    return result;
}

/// Beam search of level 0 without locks. The acceptance rule runs once for
/// the start and once for each neighbour that passes the distance test;
/// refused nodes are measured, pushed and expanded like any other but never
/// enter `best` or move the radius.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename accept_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::search_base_level_(std::byte const* query, slot_t start,
                                                                           std::size_t limit, metric_at& metric,
                                                                           accept_at& accept,
                                                                           context_t& context) noexcept {
    auto& visited = context.visited;
    auto& frontier = context.frontier;
    auto& best = context.best;
    visited.clear();
    frontier.clear();
    best.clear();
    if (!visited.reserve(config_.base_connectivity + 1))
        return false;

    ++context.distances_computed;
    float const start_distance = metric(query, start);
    frontier.push_reserved({-start_distance, start});
    visited.insert(start);
    if (accept(start))
        best.insert_reserved({start_distance, start});
    float radius = start_distance;

    std::size_t const capacity = config_.base_connectivity;
    slot_t fresh[detail::measure_batch_slots];
    float distances[detail::measure_batch_slots];
    while (!frontier.empty()) {
        candidate_t const top = frontier.top();
        if (ranks_before(radius, -top.distance) && best.size() >= limit)
            break;
        frontier.pop();
        ++context.nodes_expanded;
        // The next top is most often the node expanded next: its list is
        // fetched while this one's neighbours are measured.
        if (!frontier.empty())
            prefetch_list_(frontier.top().slot, 0);

        neighbors_ref_t const list = neighbors(node_at(top.slot), 0);
        std::size_t const count = (std::min<std::size_t>)(list.size(), capacity);
        if (!visited.reserve(visited.size() + count))
            return false;
        std::size_t const published = published_slots_();
        // Unvisited neighbours are gathered and measured in runs, then tested
        // in list order: the same outcome as one neighbour at a time.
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
                if (best.size() < limit || ranks_before(distance, radius)) {
                    frontier.push({-distance, fresh[j]});
                    prefetch_node_address_(fresh[j]);
                    if (accept(fresh[j])) {
                        best.insert({distance, fresh[j]}, limit);
                        radius = best.back().distance;
                    }
                }
            }
        }
    }
    return true;
}

} // namespace ostra::quorvex
