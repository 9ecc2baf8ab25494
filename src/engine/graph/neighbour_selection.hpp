#pragma once

#include <algorithm>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/index.hpp"
#include "engine/graph/selection_windows.hpp"

// Which links exist: a node's own neighbours chosen from the candidates of a
// level search, and the back-links that its neighbours gain or refuse. Both
// follow one diversity rule, so that a list spreads over directions instead
// of crowding around one cluster.

namespace ostra::quorvex {

namespace detail {
/// Lists a node without an anchor may ask for one.
inline constexpr std::size_t way_in_hosts = 64;
} // namespace detail

/// Keeps, at the front of `candidates` (ascending distance to the list's
/// owner), at most `capacity` of them: the closest always, then each later
/// one that is not strictly closer to an already kept candidate than to the
/// owner. Equal and NaN distances never reject. Comparisons passed go into
/// `refine_steps`. Returns how many were kept.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
std::size_t index_gt<dynamic_allocator_at, tape_allocator_at>::select_diverse_(
    candidate_t* candidates, std::size_t count, std::size_t capacity, metric_at& metric, context_t& context,
    std::uint64_t& refine_steps) noexcept {
    if (count < capacity)
        return count;
    if (count <= 1 || capacity <= 1)
        return count == 0 ? 0 : 1;
    // When the metric gives the same bits both ways round, the kept
    // candidates measure the later ones ahead (selection_windows.hpp);
    // otherwise each candidate is measured against the kept ones at its turn.
    bool const ahead = measures_symmetrically(metric);
    selection_windows_t windows(candidates, count);
    std::size_t selected = 1;
    slot_t kept[detail::measure_batch_slots];
    float distances[detail::measure_batch_slots];
    for (std::size_t i = 1; selected < capacity && i < count; ++i) {
        candidate_t const candidate = candidates[i];
        std::size_t examined = 0;
        bool rejected = false;
        if (ahead) {
            std::size_t const windowed = (std::min)(selected, detail::selection_windowed_kept);
            while (examined != windowed && !rejected) {
                float const distance = windows.distance(examined, candidates[examined].slot, i, metric,
                                                        context.distances_computed);
                rejected = candidate.distance > distance;
                examined += rejected ? 0 : 1;
            }
        }
        // The kept ones left are measured in one batch and compared in the
        // order they were kept; a rejection ends the candidate's turn.
        while (examined != selected && !rejected) {
            std::size_t const run = (std::min)(selected - examined, detail::measure_batch_slots);
            for (std::size_t j = 0; j != run; ++j)
                kept[j] = candidates[examined + j].slot;
            measure_slots(metric, candidate.slot, kept, run, distances);
            context.distances_computed += run;
            std::size_t passed = 0;
            while (passed != run && !(candidate.distance > distances[passed]))
                ++passed;
            rejected = passed != run;
            examined += passed;
        }
        refine_steps += examined;
        if (!rejected)
            candidates[selected++] = candidate;
    }
    return selected;
}

/// Chooses the new node's own links on `level` from the context's `best` and
/// appends them to its list, whose count the caller has zeroed while holding
/// the node's lock. The span's first element is the level's closest node.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
span_gt<candidate_t> index_gt<dynamic_allocator_at, tape_allocator_at>::form_links_to_closest_(
    slot_t slot, level_t level, metric_at& metric, context_t& context) noexcept {
    sorted_buffer_gt<candidate_t>& best = context.best;
    std::size_t const selected =
        select_diverse_(best.data(), best.size(), config_.connectivity, metric, context, context.link_refine_steps);
    best.truncate(selected);
    neighbours_ref_t const list = neighbours(node_at(slot), level);
    for (std::size_t i = 0; i != selected; ++i)
        list.push_back(best[i].slot);
    return {best.data(), selected};
}

/// Adds `slot` to the level-`level` list of every chosen neighbour. A full
/// list is re-selected among its members and the new node, ranked by
/// distance to the list's owner, so the new node may lose and the link stay
/// one-way; the new node's distance is the one `chosen` holds, which its
/// search measured as metric(vector, neighbour). One neighbour lock at a
/// time; the caller holds none.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
void index_gt<dynamic_allocator_at, tape_allocator_at>::form_reverse_links_(slot_t slot, span_gt<candidate_t> chosen,
                                                                            level_t level, metric_at& metric,
                                                                            context_t& context) noexcept {
    std::size_t const capacity = list_capacity_(level);
    sorted_buffer_gt<candidate_t>& pool = context.refine_pool;
    // The search that chose the neighbours is over: its gathering arrays are idle.
    slot_t* const members = context.gathered.data();
    float* const distances = context.measured.data();
    for (candidate_t const& neighbour : chosen) {
        if (neighbour.slot == slot)
            continue;
        lock_node_(neighbour.slot);
        neighbours_ref_t const list = neighbours(node_at(neighbour.slot), level);
        std::size_t const count = (std::min<std::size_t>)(list.size(), capacity);
        // A relinked slot may still be listed from before its removal.
        bool listed = false;
        for (std::size_t i = 0; i != count && !listed; ++i)
            listed = list[i] == slot;
        if (listed) {
            unlock_node_(neighbour.slot);
            continue;
        }
        if (count < capacity) {
            list.push_back(slot);
            anchors_.gain(slot, level, neighbour.slot);
            unlock_node_(neighbour.slot);
            continue;
        }

        // The new node's distance is the one its search measured, with the
        // same arguments in the same order: the same bits, asymmetric
        // metrics included.
        pool.clear();
        pool.insert_reserved({neighbour.distance, slot});
        for (std::size_t i = 0; i != count; ++i) {
            members[i] = list[i];
            prefetch_slot(metric, members[i]);
        }
        measure_slots(metric, neighbour.slot, members, count, distances);
        context.distances_computed += count;
        for (std::size_t i = 0; i != count; ++i)
            pool.insert_reserved({distances[i], members[i]});
        list.clear();
        std::size_t const selected =
            select_diverse_(pool.data(), pool.size(), capacity, metric, context, context.reverse_refine_steps);
        for (std::size_t i = 0; i != selected; ++i)
            list.push_back(pool[i].slot);
        settle_list_(neighbour.slot, list, level, members, count);
        unlock_node_(neighbour.slot);
    }
}

/// A member put back takes the place of the farthest replaceable one, the
/// list's own order being by distance. The last member to give way is the
/// list's closest: a node is always better served by one more anchor than
/// by its nearest link, which other lists of the same region also hold.
template <typename dynamic_allocator_at, typename tape_allocator_at>
void index_gt<dynamic_allocator_at, tape_allocator_at>::settle_list_(slot_t owner, neighbours_ref_t list,
                                                                     level_t level,
                                                                     slot_t const* old,
                                                                     std::size_t old_count) noexcept {
    std::size_t const capacity = list_capacity_(level);
    auto const is_old = [&](slot_t member) noexcept {
        for (std::size_t i = 0; i != old_count; ++i)
            if (old[i] == member)
                return true;
        return false;
    };
    auto const is_listed = [&](slot_t member, std::size_t size) noexcept {
        for (std::size_t i = 0; i != size; ++i)
            if (list[i] == member)
                return true;
        return false;
    };
    // Cells from here on hold members that stay whatever comes next.
    std::size_t settled = list.size();
    for (std::size_t i = 0; i != old_count; ++i) {
        slot_t const member = old[i];
        if (is_listed(member, list.size()) || release_link_(member, level, owner))
            continue;
        if (list.size() < capacity) {
            list.push_back(member);
            continue;
        }
        bool placed = false;
        while (!placed && settled > 0) {
            slot_t const other = list[--settled];
            if (is_old(other) && !release_link_(other, level, owner))
                continue;
            list.set(settled, member);
            placed = true;
        }
        if (!placed)
            anchors_.lose(member, level, owner);
    }
    for (std::size_t i = 0; i != list.size(); ++i)
        if (!is_old(list[i]))
            anchors_.gain(list[i], level, owner);
}

/// The node then gets the anchor that the closest neighbour would have
/// refused it: from a chosen neighbour of lower rank or, when each of their
/// lists is held by the anchors of others, as when many nodes chose one hub
/// or lists are very short, from the nodes their lists lead to, nearest in
/// links first, as far as a fixed number of lists. The first node of a new
/// cluster may have only later nodes around it, none of which can anchor
/// it: it then asks the lists nearest the entry node in links, which hold
/// the earliest nodes. The entry node needs no anchor.
template <typename dynamic_allocator_at, typename tape_allocator_at>
void index_gt<dynamic_allocator_at, tape_allocator_at>::give_way_in_(slot_t slot, span_gt<candidate_t> chosen,
                                                                     level_t level, context_t& context) noexcept {
    if (anchors_.anchored(slot, level) || slot == entry_slot())
        return;
    slot_t hosts[detail::way_in_hosts];
    std::size_t queued = 0;
    auto const enqueue = [&](slot_t host) noexcept {
        if (host != slot && queued != detail::way_in_hosts && std::find(hosts, hosts + queued, host) == hosts + queued)
            hosts[queued++] = host;
    };
    // The reverse links are done: the gathering array is idle.
    slot_t* const listed = context.gathered.data();
    std::size_t const capacity = list_capacity_(level);
    auto const anchored_from_hosts = [&]() noexcept {
        for (std::size_t i = 0; i != queued; ++i) {
            slot_t const host = hosts[i];
            if (anchors_.may_anchor(slot, host) && link_into_(host, slot, level) && anchors_.anchored(slot, level))
                return true;
            if (queued == detail::way_in_hosts)
                continue;
            lock_node_(host);
            neighbours_ref_t const list = neighbours(node_at(host), level);
            std::size_t const count = (std::min<std::size_t>)(list.size(), capacity);
            for (std::size_t j = 0; j != count; ++j)
                listed[j] = list[j];
            unlock_node_(host);
            for (std::size_t j = 0; j != count; ++j)
                enqueue(listed[j]);
        }
        return false;
    };
    for (candidate_t const& neighbour : chosen)
        enqueue(neighbour.slot);
    if (anchored_from_hosts())
        return;
    queued = 0;
    enqueue(entry_slot());
    anchored_from_hosts();
}

/// A full list gives up its farthest link that is no anchor, or whose anchor
/// moves elsewhere, its closest last. With `anchoring`, the link becomes
/// the target's anchor whatever the ranks.
template <typename dynamic_allocator_at, typename tape_allocator_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::link_into_(slot_t owner, slot_t target, level_t level,
                                                                   bool anchoring) noexcept {
    std::size_t const capacity = list_capacity_(level);
    lock_node_(owner);
    neighbours_ref_t const list = neighbours(node_at(owner), level);
    std::size_t const count = (std::min<std::size_t>)(list.size(), capacity);
    bool linked = false;
    for (std::size_t i = 0; i != count && !linked; ++i)
        linked = list[i] == target;
    if (!linked && count < capacity) {
        list.set_size(static_cast<std::uint32_t>(count));
        list.push_back(target);
        linked = true;
    }
    for (std::size_t i = count; !linked && i > 0; --i)
        if (release_link_(list[i - 1], level, owner)) {
            list.set(i - 1, target);
            linked = true;
        }
    if (linked) {
        if (anchoring)
            anchors_.force(target, level, owner);
        else
            anchors_.gain(target, level, owner);
    }
    unlock_node_(owner);
    return linked;
}

} // namespace ostra::quorvex
