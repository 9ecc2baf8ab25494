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
// has a free cell, or a neighbour that other lists name too, to give up;
// failing those, by the nearest such node of the level.

namespace ostra::quorvex {

namespace detail {
/// Walks and mends repeated at most this often: a mend that takes a node's
/// cell can leave that node unreached, which the next walk finds.
inline constexpr std::size_t reachability_repair_passes = 8;
/// Distances per node that the search for hosts beyond own lists may take.
inline constexpr std::size_t reachability_repair_budget = 16;
} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::link_unreached_(metric_at& metric) noexcept {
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
    // Distances the search for a host beyond a node's own list may take in
    // all, so that a graph of many unreached nodes costs a bounded time.
    std::size_t measured_budget = detail::reachability_repair_budget * count;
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
            // Lists `lost` on the level of `host`, in a free cell or instead
            // of a neighbour that other lists name too.
            auto const take = [&](std::uint32_t host, std::uint32_t lost, bool commit) noexcept {
                neighbours_ref_t const list = neighbours(node_at(host), level);
                std::size_t const listed = (std::min<std::size_t>)(list.size(), capacity);
                // A host mended earlier in this pass may list it already.
                for (std::size_t k = 0; k != listed; ++k)
                    if (list[k] == lost)
                        return true;
                if (listed < capacity) {
                    if (commit) {
                        list.set_size(static_cast<std::uint32_t>(listed));
                        list.push_back(lost);
                    }
                    return true;
                }
                std::size_t given_up = listed;
                for (std::size_t k = 0; k != listed; ++k)
                    if (list[k] < count && named[list[k]] > 1 &&
                        (given_up == listed || named[list[k]] > named[list[given_up]]))
                        given_up = k;
                if (given_up != listed) {
                    if (commit) {
                        --named[list[given_up]];
                        list.set(given_up, lost);
                    }
                    return true;
                }
                // Every link of the host is the only way in to its node: the
                // lost node goes between the host and the last of them, whom
                // its own list then names, in a free cell, instead of a
                // neighbour that others name too, or already.
                std::uint32_t const passed = list[listed - 1];
                neighbours_ref_t const own = neighbours(node_at(lost), level);
                std::size_t const owned = (std::min<std::size_t>)(own.size(), capacity);
                std::size_t cell = owned;
                bool names_it = false;
                for (std::size_t k = 0; k != owned; ++k) {
                    names_it = names_it || own[k] == passed;
                    if (own[k] < count && named[own[k]] > 1 && (cell == owned || named[own[k]] > named[own[cell]]))
                        cell = k;
                }
                if (passed >= count || node_at(passed).level() < level ||
                    (!names_it && owned == capacity && cell == owned))
                    return false;
                if (commit) {
                    list.set(listed - 1, lost);
                    if (!names_it && owned < capacity) {
                        own.set_size(static_cast<std::uint32_t>(owned));
                        own.push_back(passed);
                    } else if (!names_it) {
                        --named[own[cell]];
                        own.set(cell, passed);
                    }
                }
                return true;
            };
            auto const can_host = [&](std::uint32_t host, std::uint32_t lost) noexcept {
                return host < count && host != lost && !unreached[host] && node_at(host).level() >= level;
            };
            for (std::size_t i = begin; i != end; ++i) {
                std::uint32_t const lost = missed[i].second;
                neighbours_ref_t const own = neighbours(node_at(lost), level);
                std::size_t const owned = (std::min<std::size_t>)(own.size(), capacity);
                bool linked = false;
                for (std::size_t j = 0; j != owned && !linked; ++j)
                    linked = can_host(own[j], lost) && take(own[j], lost, true);
                // Short lists can all be held by links that are the only
                // way in to others: then the nearest reached node that can
                // take one more is the host, measured while the budget lasts.
                std::uint32_t nearest = 0;
                float nearest_distance = 0;
                bool any = false;
                for (std::size_t host = 0; !linked && host != count && measured_budget != 0; ++host) {
                    std::uint32_t const candidate = static_cast<std::uint32_t>(host);
                    if (!can_host(candidate, lost) || !take(candidate, lost, false))
                        continue;
                    --measured_budget;
                    float const distance = metric(lost, candidate);
                    if (!any || distance < nearest_distance) {
                        nearest = candidate;
                        nearest_distance = distance;
                        any = true;
                    }
                }
                if (!linked && any)
                    linked = take(nearest, lost, true);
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
