#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/graph/candidate.hpp"
#include "engine/graph/containers/growing_hash_set.hpp"
#include "engine/graph/containers/max_heap.hpp"
#include "engine/graph/containers/sorted_buffer.hpp"
#include "engine/memory/owned_array.hpp"

namespace ostra::quorvex {

/// The scratch state of one thread id: the containers of its searches and
/// selections, allocated on first need and reused by every later operation so
/// that a warmed-up thread searches without allocating, plus its level
/// generator and work counters. Belongs to one running operation at a time.
/// A new context has no arrays, zero counters and level state 1.
struct context_t {
    /// Best candidates of the running search in ascending distance; its results afterwards.
    sorted_buffer_gt<candidate_t> best;
    /// Scratch list for re-selecting a full neighbour list.
    sorted_buffer_gt<candidate_t> refine_pool;
    /// Candidates still to expand, keyed on negated distance so the top is the closest.
    max_heap_gt<candidate_t, frontier_less_t> frontier;
    /// Slots of neighbour lists gathered to be measured in one batch; room
    /// for two full lists, a beam search's and the one it gathers ahead.
    owned_array_gt<std::uint32_t> gathered;
    /// The distances of `gathered`, in the same order.
    owned_array_gt<float> measured;
    /// Each level's own links of the node being linked, the level's
    /// connectivity apart, kept until its reverse links are made.
    owned_array_gt<candidate_t> linked;
    /// Slots already measured in the running search.
    growing_hash_set_gt<std::uint32_t> visited;
    /// State of the level generator, in [1, 2^31 - 2]; 1 in a new context.
    std::uint32_t level_state = 1;
    /// How often, lately, an insertion's walk on another metric than the
    /// linking one failed to tell the nearest candidates apart; 0 in a new
    /// context (see candidate_walk.hpp).
    std::uint32_t walk_doubt = 0;
    /// Neighbour lists scanned; only grows.
    std::uint64_t nodes_expanded = 0;
    /// Metric evaluations; only grows.
    std::uint64_t distances_computed = 0;
    /// Comparisons passed while choosing a new node's own links; only grows.
    std::uint64_t link_refine_steps = 0;
    /// Comparisons passed while re-selecting a neighbour's full list; only grows.
    std::uint64_t reverse_refine_steps = 0;
};

} // namespace ostra::quorvex
