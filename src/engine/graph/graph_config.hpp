#pragma once

#include <cstddef>

#include "engine/memory/error.hpp"

namespace ostra::quorvex {

// Saved streams hold these counts as unsigned 64-bit values.
static_assert(sizeof(std::size_t) == 8, "counts are 64-bit");

/// Shape of the graph: the capacities of its neighbour lists. Both values are
/// saved in the graph block of a serialized index.
struct graph_config_t {
    /// Capacity of every neighbour list on levels 1 and above, and the number of
    /// links a new node chooses for itself on every level; at least 2 once
    /// completed, 0 asks for the default 16.
    std::size_t connectivity = 0;
    /// Capacity of the level-0 neighbour list; at least `connectivity` once
    /// completed, 0 asks for twice the connectivity.
    std::size_t base_connectivity = 0;
};

/// Capacity and thread counts of a reservation; the graph keeps the last one
/// it granted. Not serialized.
struct index_limits_t {
    /// Number of slots to provide.
    std::size_t capacity = 0;
    /// Number of thread ids that insertions may use.
    std::size_t threads_add = 0;
    /// Number of thread ids that searches may use.
    std::size_t threads_search = 0;

    /// The number of per-thread contexts these limits call for.
    std::size_t threads() const noexcept { return threads_add > threads_search ? threads_add : threads_search; }
};

/// Fills the defaults of `config` and checks it: a connectivity of 0 becomes
/// 16, with a base of 32 when the base is 0 too; otherwise a base of 0 becomes
/// twice the connectivity. Fails with "Connectivity must be at least 2,
/// otherwise the index degenerates into ropes" for a connectivity of 1, then
/// with "Base layer should be at least as connected as the rest of the graph"
/// when the base is below the (completed) connectivity. On failure `config`
/// keeps the completed values.
error_t complete_graph_config(graph_config_t& config) noexcept;

} // namespace ostra::quorvex
