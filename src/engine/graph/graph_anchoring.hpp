#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/graph/graph_reachability.hpp"
#include "engine/graph/index.hpp"

// Which link keeps each node reachable: the anchors rebuilt from the lists,
// and the drops of a list's links, which move an anchor before they give it
// up (anchors.hpp).

namespace ostra::quorvex {

/// Ranks follow the walk's order, so the list that first reaches a node
/// ranks below it and anchors it; a node met again on a lower level gains an
/// anchor there from the first reached list of lower rank that names it.
/// Nodes that no walk reaches rank last, in slot order, and keep no anchor on
/// the levels where they are missed. Without the walk's memory no node is
/// anchored, and every drop is granted.
template <typename dynamic_allocator_at, typename tape_allocator_at>
void index_gt<dynamic_allocator_at, tape_allocator_at>::anchor_lists_() noexcept {
    anchors_.clear();
    std::size_t const count = node_count_.load();
    walk_levels(
        *this, [&](std::uint32_t slot) noexcept { anchors_.rank_next(slot); },
        [&](std::uint32_t owner, std::uint32_t slot, level_t level) noexcept { anchors_.gain(slot, level, owner); },
        [](std::uint32_t, level_t) noexcept {});
    for (std::size_t slot = 0; slot != count; ++slot)
        if (anchors_.rank_of(slot) == anchors_t::unranked)
            anchors_.rank_next(slot);
}

/// The anchor moves to a list among those of the member's own links that
/// names the member and ranks below it, as linked neighbours usually name
/// each other. Those lists are only tried, never waited for: the caller
/// holds a node lock already.
template <typename dynamic_allocator_at, typename tape_allocator_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::release_link_(slot_t member, level_t level,
                                                                      slot_t owner) noexcept {
    if (!anchors_.is_anchor(member, level, owner))
        return true;
    std::size_t const capacity = list_capacity_(level);
    std::size_t const count = node_count_.load();
    if (!try_lock_node_(member))
        return false;
    slot_t hosts[detail::measure_batch_slots * 4];
    neighbours_ref_t const own = neighbours(node_at(member), level);
    std::size_t const listed = (std::min)({static_cast<std::size_t>(own.size()), capacity, std::size(hosts)});
    for (std::size_t i = 0; i != listed; ++i)
        hosts[i] = own[i];
    unlock_node_(member);
    for (std::size_t i = 0; i != listed; ++i) {
        slot_t const host = hosts[i];
        if (host == owner || host >= count || !anchors_.may_anchor(member, host) ||
            node_at(host).level() < level || !try_lock_node_(host))
            continue;
        neighbours_ref_t const list = neighbours(node_at(host), level);
        std::size_t const size = (std::min<std::size_t>)(list.size(), capacity);
        bool names = false;
        for (std::size_t j = 0; j != size && !names; ++j)
            names = list[j] == member;
        bool const moved = names && anchors_.move(member, level, owner, host);
        unlock_node_(host);
        if (moved)
            return true;
    }
    return false;
}

} // namespace ostra::quorvex
