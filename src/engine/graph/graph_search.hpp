#pragma once

#include <algorithm>
#include <type_traits>

#include "engine/graph/beam_search.hpp"
#include "engine/graph/index.hpp"

// Queries: a greedy walk down the upper levels to the node closest to the
// query, then a beam search of level 0 that reads lists without locks. The
// acceptance rule runs once for the start and once for each neighbour that
// enters the frontier; refused nodes still guide the walk.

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
    std::size_t const nodes = node_count_.load();
    if (nodes == 0 || entry.top_level < 0 || thread >= contexts_.size())
        return result;

    // A beam narrower than k could not hold the results. One as wide as the
    // graph already keeps every node it reaches, so a wider one would find
    // nothing more and only take memory, however much the caller asked for.
    limit = (std::min)((std::max)(limit, k), nodes);
    k = (std::min)(k, nodes);
    context_t& context = contexts_[thread];
    std::uint64_t const expanded_before = context.nodes_expanded;
    std::uint64_t const computed_before = context.distances_computed;
    if (!context.frontier.reserve(limit) || !context.best.reserve(limit)) {
        result.error = out_of_memory_message;
        return result;
    }
    candidate_t const closest =
        descend_greedy_(query, entry.slot, entry.top_level, 0, upper_reading_(), metric, context);
    detail::beam_rule_gt<std::remove_reference_t<accept_at>> rule{context.best, limit, accept};
    if (!search_level_(query, closest, 0, detail::list_reading_t::unlocked, closest.slot, metric, rule, context)) {
        result.error = out_of_memory_message;
        return result;
    }
    context.best.truncate(k);
    result.count = context.best.size();
    result.nodes_expanded = context.nodes_expanded - expanded_before;
    result.distances_computed = context.distances_computed - computed_before;
    return result;
}

} // namespace ostra::quorvex
