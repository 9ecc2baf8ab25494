#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/graph/index.hpp"
#include "engine/memory/owned_array.hpp"

// Which nodes a search can reach. A search enters each level at a node it
// reached on the level above, starting from the entry node on the top level,
// and follows that level's links; a node that no chain of links from there
// arrives at is never visited on that level, and one missed on level 0 is
// never found at all, however wide the search.

namespace ostra::quorvex {

/// What a reachability walk found.
struct reachability_walk_t {
    /// False when the walk could not get the memory it needs; nothing was reported.
    bool complete = false;
    /// Pairs of a node and one of its levels on which no walk from the entry node arrives.
    std::size_t unreachable = 0;
    /// Nodes no walk arrives at on level 0: no search can return them.
    std::size_t unreachable_base = 0;
};

/// Walks the graph level by level as searches can: from the entry node on
/// the top level, and on each level below from every node reached on the
/// level above. Calls `reached(slot)` the first time a node is reached (the
/// entry node first), `followed(owner, slot, level)` for every link of a
/// reached node's list that the walk follows, after `reached` when the link
/// is the one that first reached `slot`, and `report(slot, level)` for every
/// node and level of its own that no walk reaches, the top level first and
/// slots in order within a level. Links past the last node or to a node
/// without a list on the level are not followed, and a list is read no
/// further than its capacity, as searches read it. An entry point that names
/// no node of the top level reaches nothing and is not walked. Needs no
/// concurrent changes.
template <typename graph_at, typename reached_at, typename followed_at, typename report_at>
reachability_walk_t walk_levels(graph_at const& graph, reached_at&& reached_node, followed_at&& followed,
                                report_at&& report) noexcept {
    reachability_walk_t walk;
    std::size_t const count = graph.size();
    entry_point_t const entry = graph.entry_point();
    if (count == 0 || entry.top_level < 0 || entry.slot >= count ||
        graph.node_at(entry.slot).level() != entry.top_level) {
        walk.complete = true;
        return walk;
    }
    // Nodes reached so far, in the order they were reached: those reached on
    // a level are where every walk of the level below may begin.
    owned_array_gt<std::uint32_t, aligned_allocator_gt<std::uint32_t, 64>> reached;
    owned_array_gt<std::uint8_t, aligned_allocator_gt<std::uint8_t, 64>> seen;
    if (!reached.allocate(count) || !seen.allocate(count))
        return walk;
    for (std::size_t slot = 0; slot != count; ++slot)
        seen[slot] = 0;
    walk.complete = true;
    std::size_t reached_count = 0;
    reached[reached_count++] = entry.slot;
    seen[entry.slot] = 1;
    reached_node(entry.slot);

    std::size_t const connectivity = graph.config().connectivity;
    std::size_t const base_connectivity = graph.config().base_connectivity;
    for (level_t level = entry.top_level; level >= 0; --level) {
        std::size_t const capacity = level == 0 ? base_connectivity : connectivity;
        for (std::size_t i = 0; i != reached_count; ++i) {
            auto const node = graph.node_at(reached[i]);
            if (node.level() < level)
                continue;
            auto const list = graph.neighbours(node, level);
            std::size_t const size = (std::min<std::size_t>)(list.size(), capacity);
            for (std::size_t j = 0; j != size; ++j) {
                std::uint32_t const neighbour = list[j];
                if (neighbour >= count || graph.node_at(neighbour).level() < level)
                    continue;
                if (!seen[neighbour]) {
                    seen[neighbour] = 1;
                    reached[reached_count++] = neighbour;
                    reached_node(neighbour);
                }
                followed(reached[i], neighbour, level);
            }
        }
        for (std::size_t slot = 0; slot != count; ++slot) {
            if (seen[slot] || graph.node_at(slot).level() < level)
                continue;
            report(static_cast<std::uint32_t>(slot), level);
            ++walk.unreachable;
            if (level == 0)
                ++walk.unreachable_base;
        }
    }
    return walk;
}

/// Calls `report(slot, level)` for every node and level of its own that no
/// walk from the entry point reaches, as `walk_levels` finds them: nothing a
/// search might arrive at is reported.
template <typename graph_at, typename report_at>
reachability_walk_t walk_reachability(graph_at const& graph, report_at&& report) noexcept {
    return walk_levels(
        graph, [](std::uint32_t) noexcept {}, [](std::uint32_t, std::uint32_t, level_t) noexcept {}, report);
}

} // namespace ostra::quorvex
