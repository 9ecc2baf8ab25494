#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/graph/index.hpp"
#include "engine/metrics/distance_order.hpp"

// A search enters level 0 at whichever node its walk down the upper levels
// ended on, and from there follows level-0 links only. That every node is
// reached from some node of the level above is therefore not enough: a
// group of nodes whose lists all name each other, as the lists of a tight
// cluster do once the diversity rule has dropped their far links, is a trap
// that a search entering it never leaves, and a search entering elsewhere
// may reach it only through an upper level it has already left. So on every
// level each node must reach the entry node and the entry node each node;
// then a search entering a level anywhere can reach all of it, given the
// beam, and every node is reachable as verification walks it.
//
// First the ways out: a node that cannot reach the entry node, and that a
// reaching node links to, links back to the nearest such node. Then the ways
// in: a node the entry node cannot reach, and that links to a reached node,
// is linked back from the nearest such node, or put between it and a node
// that only it leads to. A link goes into a free cell or instead of one that
// neither walk needs: each walk keeps, for every node, the link by which it
// got there and the order it got there in, and a link a walk used is given
// up only where an earlier node offers the same step.

namespace ostra::quorvex {

namespace detail {
/// Rounds of both mends at most; one suffices unless lists run out of cells
/// that a mend may take.
inline constexpr std::size_t level_connection_passes = 4;
/// Distances per node that the search for hosts among all nodes of a walk,
/// for a node no link joins to it, may take in all.
inline constexpr std::size_t level_connection_budget = 16;
} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::connect_levels_(metric_at& metric) noexcept {
    entry_point_t const entry = entry_point();
    for (level_t level = entry.top_level; level >= 0; --level)
        if (!connect_level_(level, metric))
            return false;
    return true;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::connect_level_(level_t level, metric_at& metric) noexcept {
    std::size_t const count = node_count_.load();
    entry_point_t const entry = entry_point();
    if (count < 2 || entry.top_level < level || entry.slot >= count)
        return true;
    std::uint32_t const none = static_cast<std::uint32_t>(count);
    std::size_t const capacity = list_capacity_(level);
    // The links by target: the nodes whose lists name t are
    // `sources[starts[t]] .. sources[starts[t + 1]]`, in slot order, as the
    // lists were when the walks began.
    std::vector<std::size_t> starts, cursor, ways_in;
    std::vector<std::uint32_t> sources, queue;
    // The two walks, 0 along links from the entry node and 1 against them
    // to it: `step[w][t]` is the node from which walk w got to t (`none`
    // where it did not), `order[w][t]` when.
    std::vector<std::uint32_t> step[2], order[2];
    std::uint32_t clock[2] = {0, 0};
    std::vector<candidate_t> hosts;
    // Lists changed since the links were indexed by target.
    std::vector<std::uint8_t> rewritten;
    try {
        rewritten.resize(count);
        starts.resize(count + 1);
        cursor.resize(count);
        ways_in.resize(count);
        sources.reserve(count * capacity);
        queue.reserve(count);
        for (std::size_t walk = 0; walk != 2; ++walk) {
            step[walk].resize(count);
            order[walk].resize(count);
        }
        hosts.reserve(count);
    } catch (...) {
        return false;
    }
    auto const on_level = [&](std::size_t slot) noexcept { return slot < count && node_at(slot).level() >= level; };
    auto const list_of = [&](std::size_t slot) noexcept { return neighbours(node_at(slot), level); };
    auto const listed = [&](neighbours_ref_t const& list) noexcept {
        return (std::min<std::size_t>)(list.size(), capacity);
    };
    // Whether the list of `owner`, which named `target` when the links were
    // indexed, still does.
    auto const names = [&](std::uint32_t owner, std::uint32_t target) noexcept {
        if (!rewritten[owner])
            return true;
        neighbours_ref_t const list = list_of(owner);
        for (std::size_t i = 0, size = listed(list); i != size; ++i)
            if (list[i] == target)
                return true;
        return false;
    };
    // Calls `visit(owner, target)` for every link of the level, owners in slot order.
    auto const for_each_link = [&](auto const& visit) noexcept {
        for (std::size_t slot = 0; slot != count; ++slot) {
            if (!on_level(slot))
                continue;
            neighbours_ref_t const list = list_of(slot);
            for (std::size_t i = 0, size = listed(list); i != size; ++i)
                if (on_level(list[i]))
                    visit(static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(list[i]));
        }
    };
    auto const index_sources = [&]() noexcept {
        std::fill(rewritten.begin(), rewritten.end(), std::uint8_t(0));
        std::fill(starts.begin(), starts.end(), std::size_t(0));
        for_each_link([&](std::uint32_t, std::uint32_t target) noexcept { ++starts[target + 1]; });
        for (std::size_t slot = 0; slot != count; ++slot) {
            ways_in[slot] = starts[slot + 1];
            starts[slot + 1] += starts[slot];
        }
        // Within the room reserved: no list holds more than `capacity` links.
        sources.resize(starts[count]);
        std::copy(starts.begin(), starts.end() - 1, cursor.begin());
        for_each_link([&](std::uint32_t owner, std::uint32_t target) noexcept { sources[cursor[target]++] = owner; });
    };
    auto const walked = [&](std::size_t walk, std::uint32_t slot) noexcept { return step[walk][slot] != none; };
    auto const arrive = [&](std::size_t walk, std::uint32_t slot, std::uint32_t from) noexcept {
        step[walk][slot] = from;
        order[walk][slot] = clock[walk]++;
    };
    // Walks on from `from`, already walked to: along lists for walk 0,
    // against them for walk 1, through the sources that still name a node.
    auto const spread = [&](std::size_t walk, std::uint32_t from) noexcept {
        queue.clear();
        queue.push_back(from);
        for (std::size_t at = 0; at != queue.size(); ++at) {
            std::uint32_t const slot = queue[at];
            if (walk == 0) {
                neighbours_ref_t const list = list_of(slot);
                for (std::size_t i = 0, size = listed(list); i != size; ++i)
                    if (on_level(list[i]) && !walked(0, list[i])) {
                        arrive(0, list[i], slot);
                        queue.push_back(list[i]);
                    }
            } else {
                for (std::size_t i = starts[slot]; i != starts[slot + 1]; ++i)
                    if (!walked(1, sources[i]) && names(sources[i], slot)) {
                        arrive(1, sources[i], slot);
                        queue.push_back(sources[i]);
                    }
            }
        }
    };
    // Carries both walks over a new link `owner` -> `target`.
    auto const join = [&](std::uint32_t owner, std::uint32_t target) noexcept {
        if (walked(0, owner) && !walked(0, target)) {
            arrive(0, target, owner);
            spread(0, target);
        }
        if (walked(1, target) && !walked(1, owner)) {
            arrive(1, owner, target);
            spread(1, owner);
        }
    };
    // The step that either walk would take instead of `owner` -> `other`
    // once that link is gone, as (walk, node, new step), or walk 2 when
    // none needs one; false when a walk needs the link and has nothing
    // earlier to take instead.
    struct detour_t {
        std::size_t walk;
        std::uint32_t slot, from;
    };
    auto const detour = [&](std::uint32_t owner, std::uint32_t other, detour_t& found) noexcept {
        found = {2, 0, 0};
        if (step[0][other] == owner) {
            for (std::size_t i = starts[other]; i != starts[other + 1]; ++i) {
                std::uint32_t const source = sources[i];
                if (source != owner && walked(0, source) && order[0][source] < order[0][other] &&
                    names(source, other)) {
                    found = {0, other, source};
                    break;
                }
            }
            if (found.walk == 2)
                return false;
        }
        if (step[1][owner] == other) {
            if (found.walk != 2)
                return false;
            neighbours_ref_t const list = list_of(owner);
            for (std::size_t i = 0, size = listed(list); i != size && found.walk == 2; ++i)
                if (list[i] != other && on_level(list[i]) && walked(1, list[i]) &&
                    order[1][list[i]] < order[1][owner])
                    found = {1, owner, list[i]};
            if (found.walk == 2)
                return false;
        }
        return true;
    };
    // Makes the list of `owner` name `target`: in a free cell, or instead of
    // the link no walk needs whose node the most lists name.
    auto const link = [&](std::uint32_t owner, std::uint32_t target) noexcept {
        neighbours_ref_t const list = list_of(owner);
        std::size_t const size = listed(list);
        if (size < capacity) {
            rewritten[owner] = 1;
            list.set_size(static_cast<std::uint32_t>(size));
            list.push_back(target);
            ++ways_in[target];
            join(owner, target);
            return true;
        }
        std::size_t given_up = size;
        detour_t kept{2, 0, 0}, candidate;
        for (std::size_t i = 0; i != size; ++i) {
            std::uint32_t const other = list[i];
            if (!on_level(other)) {
                given_up = i;
                kept = {2, 0, 0};
                break;
            }
            if ((given_up == size || ways_in[other] > ways_in[list[given_up]]) && detour(owner, other, candidate)) {
                given_up = i;
                kept = candidate;
            }
        }
        if (given_up == size)
            return false;
        if (kept.walk != 2)
            step[kept.walk][kept.slot] = kept.from;
        if (on_level(list[given_up]))
            --ways_in[list[given_up]];
        rewritten[owner] = 1;
        list.set(given_up, target);
        ++ways_in[target];
        join(owner, target);
        return true;
    };
    // Puts `cut`, which walk 0 has not reached and which reaches the entry
    // node, between `host` and a node the host alone leads walk 0 to: the
    // host names `cut` instead, and `cut` names that node, in a free cell or
    // instead of a link its own way out does not take.
    auto const put_between = [&](std::uint32_t host, std::uint32_t cut) noexcept {
        neighbours_ref_t const list = list_of(host), own = list_of(cut);
        std::size_t const size = listed(list), owned = listed(own);
        for (std::size_t i = 0; i != size; ++i) {
            std::uint32_t const passed = list[i];
            if (!on_level(passed) || passed == cut || step[0][passed] != host || step[1][host] == passed)
                continue;
            std::size_t cell = owned;
            bool named_already = false;
            for (std::size_t j = 0; j != owned; ++j) {
                named_already = named_already || own[j] == passed;
                if (own[j] != step[1][cut] && (cell == owned || !on_level(own[j]) ||
                                               (on_level(own[cell]) && ways_in[own[j]] > ways_in[own[cell]])))
                    cell = j;
            }
            if (!named_already && owned == capacity && cell == owned)
                continue;
            rewritten[host] = 1;
            rewritten[cut] = 1;
            list.set(i, cut);
            ++ways_in[cut];
            if (!named_already) {
                if (owned < capacity) {
                    own.set_size(static_cast<std::uint32_t>(owned));
                    own.push_back(passed);
                } else {
                    if (on_level(own[cell]))
                        --ways_in[own[cell]];
                    own.set(cell, passed);
                }
            } else {
                --ways_in[passed];
            }
            // Walk 0 now gets to the node through `cut`, which takes its turn.
            step[0][cut] = host;
            order[0][cut] = order[0][passed];
            step[0][passed] = cut;
            spread(0, cut);
            join(host, cut);
            join(cut, passed);
            return true;
        }
        return false;
    };
    // Closest first, then by slot, the same on every run.
    auto const closer = [](candidate_t const& a, candidate_t const& b) noexcept {
        return ranks_before(a.distance, b.distance) || (!ranks_before(b.distance, a.distance) && a.slot < b.slot);
    };
    std::size_t budget = detail::level_connection_budget * count;
    // Joins `cut` to `walk` through the nearest host that can take the
    // link: among the nodes it links to (walk 0) or that link to it (walk
    // 1), or `widely` among all the walk reached.
    auto const mend = [&](std::size_t walk, std::uint32_t cut, bool widely) noexcept {
        hosts.clear();
        auto const consider = [&](std::uint32_t host) noexcept {
            if (on_level(host) && host != cut && walked(walk, host))
                hosts.push_back({metric(cut, host), host});
        };
        if (widely) {
            for (std::size_t host = 0; host != count && budget != 0; ++host)
                if (walked(walk, static_cast<std::uint32_t>(host))) {
                    --budget;
                    consider(static_cast<std::uint32_t>(host));
                }
        } else if (walk == 0) {
            neighbours_ref_t const list = list_of(cut);
            for (std::size_t i = 0, size = listed(list); i != size; ++i)
                consider(list[i]);
        } else {
            for (std::size_t i = starts[cut]; i != starts[cut + 1]; ++i)
                if (names(sources[i], cut))
                    consider(sources[i]);
        }
        std::sort(hosts.begin(), hosts.end(), closer);
        for (candidate_t const& host : hosts)
            if (walk == 0 ? link(host.slot, cut) : link(cut, host.slot))
                return true;
        if (walk == 0)
            for (candidate_t const& host : hosts)
                if (put_between(host.slot, cut))
                    return true;
        return false;
    };

    // Every mend keeps both walks true to the lists, so walks that reach
    // every node of the level at the end prove it whole; the walks are taken
    // again from the entry node only when they do not.
    for (std::size_t pass = 0; pass != detail::level_connection_passes; ++pass) {
        index_sources();
        for (std::size_t walk = 0; walk != 2; ++walk) {
            std::fill(step[walk].begin(), step[walk].end(), none);
            clock[walk] = 0;
            arrive(walk, entry.slot, entry.slot);
            spread(walk, entry.slot);
        }
        // The ways out first: the ways in are then found along them.
        for (std::size_t const walk : {std::size_t(1), std::size_t(0)}) {
            // A mend may bring in nodes of lower slots, so the slots are
            // swept again until a sweep mends nothing; then one node gets
            // a host from all that the walk reached, and the sweeps go on.
            for (bool widely = false;;) {
                bool mended = false;
                for (std::size_t slot = 0; slot != count; ++slot) {
                    std::uint32_t const cut = static_cast<std::uint32_t>(slot);
                    if (walked(walk, cut) || !on_level(cut) || !mend(walk, cut, widely))
                        continue;
                    mended = true;
                    if (widely)
                        break;
                }
                if (widely && !mended)
                    break;
                widely = !mended;
            }
        }
        bool whole = true;
        for (std::size_t slot = 0; slot != count && whole; ++slot)
            whole = !on_level(slot) || (walked(0, static_cast<std::uint32_t>(slot)) &&
                                        walked(1, static_cast<std::uint32_t>(slot)));
        if (whole)
            return true;
    }
    return true;
}

} // namespace ostra::quorvex
