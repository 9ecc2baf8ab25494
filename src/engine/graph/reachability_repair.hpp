#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/graph/graph_reachability.hpp"
#include "engine/graph/index.hpp"

// Giving a way in to the nodes that no walk from the entry node reaches. The
// diversity rule drops links: a node whose every back-link was dropped by
// the re-selections of its neighbours' full lists is never found, on a
// clustered set or a few in a thousand on real data. Each such node is
// listed by the nearest node of its own list that walks do reach and that
// has a free cell, or a neighbour that other lists name too, to give up.

namespace ostra::quorvex {

namespace detail {
/// Walks and mends repeated at most this often: a mend that takes a node's
/// cell can leave that node unreached, which the next walk finds.
inline constexpr std::size_t reachability_repair_passes = 8;
} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::link_unreached_() noexcept {
    std::size_t const count = node_count_.load();
    entry_point_t const entry = entry_point();
    if (count == 0 || entry.top_level < 0)
        return true;
    std::vector<std::pair<level_t, std::uint32_t>> missed;
    std::vector<std::uint32_t> named;
    std::vector<std::uint8_t> unreached;
    try {
        missed.reserve(count);
        named.resize(count);
        unreached.resize(count);
    } catch (...) {
        return false;
    }
    for (std::size_t pass = 0; pass != detail::reachability_repair_passes; ++pass) {
        missed.clear();
        // Those beyond the room reserved wait for the next pass.
        reachability_walk_t const walk = walk_reachability(*this, [&](std::uint32_t slot, level_t level) noexcept {
            if (missed.size() != missed.capacity())
                missed.emplace_back(level, slot);
        });
        if (!walk.complete)
            return false;
        if (missed.empty())
            return true;
        // The walk reports the top level first: a level is mended before the
        // walks of the levels below start from it.
        for (std::size_t begin = 0; begin != missed.size();) {
            level_t const level = missed[begin].first;
            std::size_t end = begin;
            while (end != missed.size() && missed[end].first == level)
                ++end;
            std::fill(named.begin(), named.end(), 0u);
            for (std::size_t slot = 0; slot != count; ++slot) {
                node_t const node = node_at(slot);
                if (node.level() < level)
                    continue;
                neighbours_ref_t const list = neighbours(node, level);
                std::size_t const size = (std::min<std::size_t>)(list.size(), list_capacity_(level));
                for (std::size_t i = 0; i != size; ++i)
                    if (list[i] < count)
                        ++named[list[i]];
            }
            for (std::size_t i = begin; i != end; ++i)
                unreached[missed[i].second] = 1;
            std::size_t const capacity = list_capacity_(level);
            for (std::size_t i = begin; i != end; ++i) {
                std::uint32_t const lost = missed[i].second;
                neighbours_ref_t const own = neighbours(node_at(lost), level);
                std::size_t const owned = (std::min<std::size_t>)(own.size(), capacity);
                bool linked = false;
                for (std::size_t j = 0; j != owned && !linked; ++j) {
                    std::uint32_t const host = own[j];
                    if (host >= count || host == lost || unreached[host] || node_at(host).level() < level)
                        continue;
                    neighbours_ref_t const list = neighbours(node_at(host), level);
                    std::size_t const listed = (std::min<std::size_t>)(list.size(), capacity);
                    // A host mended earlier in this pass may list it already.
                    for (std::size_t k = 0; k != listed && !linked; ++k)
                        linked = list[k] == lost;
                    if (linked)
                        continue;
                    if (listed < capacity) {
                        list.set_size(static_cast<std::uint32_t>(listed));
                        list.push_back(lost);
                        linked = true;
                        continue;
                    }
                    std::size_t given_up = listed;
                    for (std::size_t k = 0; k != listed; ++k)
                        if (list[k] < count && named[list[k]] > 1 &&
                            (given_up == listed || named[list[k]] > named[list[given_up]]))
                            given_up = k;
                    if (given_up == listed)
                        continue;
                    --named[list[given_up]];
                    list.set(given_up, lost);
                    linked = true;
                }
                if (!linked)
                    continue;
                ++named[lost];
                // Reached now, it may be the way in for those mended after it.
                unreached[lost] = 0;
            }
            for (std::size_t i = begin; i != end; ++i)
                unreached[missed[i].second] = 0;
            begin = end;
        }
    }
    return true;
}

} // namespace ostra::quorvex
