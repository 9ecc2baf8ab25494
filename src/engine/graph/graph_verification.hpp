#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/graph/index.hpp"
#include "engine/memory/owned_array.hpp"

// A walk over every node and neighbour list of a graph that reports each
// fault of its structure. Loading already refuses the faults that would make
// the graph read outside its records; the walk checks those again (for a
// graph changed in memory) and those that a load lets through: a node that
// links to itself or twice to one neighbour.

namespace ostra::quorvex {

/// One kind of fault in an index's structure.
enum class fault_kind_t : std::uint8_t {
    /// The entry slot lies past the last node, or its node is not on the top level.
    entry_k,
    /// A node's level is negative or above the top level.
    level_k,
    /// A neighbour list counts more links than its capacity (the rest of the list is not read).
    overfull_list_k,
    /// A link names a slot past the last node.
    link_range_k,
    /// A link on a level names a node that has no list on that level.
    link_level_k,
    /// A node links to itself.
    self_link_k,
    /// A list names one neighbour twice.
    repeated_link_k,
    /// A node below the node count has no stored vector.
    missing_vector_k,
    /// A key is held by a second live node although the index keeps one vector per key.
    repeated_key_k,
    /// A live node's key and slot are missing from the key table.
    unindexed_key_k,
    /// A count kept by the index, or stated by the viewed file's header, disagrees with the nodes.
    count_k,
    /// No walk from the entry node reaches a node on one of its levels (see walk_reachability).
    unreachable_k,
};

/// One fault and where it was found.
struct fault_t {
    fault_kind_t kind = fault_kind_t::entry_k;
    /// The node where it was found; for `count_k` the count the nodes give.
    std::uint64_t slot = 0;
    /// The level of the list; for `level_k` the node's level; for
    /// `unreachable_k` the level on which the node is not reached; -1 otherwise.
    std::int32_t level = -1;
    /// What the fault names: the linked slot for link faults, the first slot
    /// holding the key for `repeated_key_k`, the count kept or stated for
    /// `count_k`; 0 otherwise.
    std::uint64_t other = 0;
};

/// What a walk visited.
struct graph_walk_t {
    /// False when the walk could not get the memory it needs; nothing was checked.
    bool complete = false;
    std::size_t nodes = 0;
    /// Links read, over every level.
    std::size_t links = 0;
};

/// Walks every node of `graph` and calls `report(fault_t)` for each fault,
/// in slot order. Needs no concurrent changes of the graph.
template <typename graph_at, typename report_at>
graph_walk_t walk_graph(graph_at const& graph, report_at&& report) noexcept {
    graph_walk_t walk;
    std::size_t const count = graph.size();
    std::size_t const connectivity = graph.config().connectivity;
    std::size_t const base_connectivity = graph.config().base_connectivity;
    // Sorted copies of one list at a time find repeated links.
    owned_array_gt<std::uint32_t, aligned_allocator_gt<std::uint32_t, 64>> sorted;
    if (!sorted.allocate((std::max)((std::max)(connectivity, base_connectivity), std::size_t(1))))
        return walk;
    walk.complete = true;
    walk.nodes = count;

    entry_point_t const entry = graph.entry_point();
    if (count != 0 && (entry.slot >= count || graph.node_at(entry.slot).level() != entry.top_level))
        report(fault_t{fault_kind_t::entry_k, entry.slot, -1, 0});

    for (std::size_t slot = 0; slot != count; ++slot) {
        auto const node = graph.node_at(slot);
        level_t const level = node.level();
        if (level < 0 || level > entry.top_level) {
            report(fault_t{fault_kind_t::level_k, slot, level, 0});
            // Lists above the top level are still in the record; a negative level has none.
            if (level < 0)
                continue;
        }
        for (level_t list_level = 0; list_level <= level; ++list_level) {
            auto const list = graph.neighbours(node, list_level);
            std::size_t const capacity = list_level == 0 ? base_connectivity : connectivity;
            std::size_t const size = list.size();
            if (size > capacity) {
                report(fault_t{fault_kind_t::overfull_list_k, slot, list_level, size});
                continue;
            }
            walk.links += size;
            for (std::size_t i = 0; i != size; ++i) {
                std::uint32_t const neighbour = list[i];
                sorted[i] = neighbour;
                if (neighbour >= count)
                    report(fault_t{fault_kind_t::link_range_k, slot, list_level, neighbour});
                else if (neighbour == slot)
                    report(fault_t{fault_kind_t::self_link_k, slot, list_level, neighbour});
                else if (graph.node_at(neighbour).level() < list_level)
                    report(fault_t{fault_kind_t::link_level_k, slot, list_level, neighbour});
            }
            std::sort(sorted.data(), sorted.data() + size);
            for (std::size_t i = 1; i < size; ++i)
                if (sorted[i] == sorted[i - 1] && (i == 1 || sorted[i - 2] != sorted[i]))
                    report(fault_t{fault_kind_t::repeated_link_k, slot, list_level, sorted[i]});
        }
    }
    return walk;
}

} // namespace ostra::quorvex
