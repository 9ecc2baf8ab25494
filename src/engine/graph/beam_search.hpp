#pragma once

#include <algorithm>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/index.hpp"

// The two walks every search and insertion is made of: the greedy descent
// through the upper levels and the beam search of one level. Both gather a
// node's unvisited neighbours, measure them in one batch and then test them
// in list order, which gives the outcome of one neighbour at a time.

namespace ostra::quorvex {

namespace detail {

/// The rule of a beam search: `best` keeps the `limit` closest nodes that
/// `accept(slot)` admits, and a measured node enters the frontier while the
/// beam has room or when it ranks before the beam's farthest. Nodes refused
/// are expanded like any other, but never enter `best` or move its bound.
template <typename accept_at> struct beam_rule_gt {
    /// The beam, in ascending distance.
    sorted_buffer_gt<candidate_t>& best;
    /// Width of the beam, at least 1.
    std::size_t limit;
    /// Which nodes may enter the beam.
    accept_at& accept;
    /// The distance of the beam's farthest once the beam is full; read only then.
    float radius = 0;

    /// True when the closest node left to expand, at `nearest`, is beyond a full beam.
    bool stops(float nearest) const noexcept { return best.size() >= limit && ranks_before(radius, nearest); }
    /// True when a node at `distance` enters the frontier.
    bool keeps(float distance) const noexcept { return best.size() < limit || ranks_before(distance, radius); }
    /// Offers a node that entered the frontier to the beam; never fails.
    bool meet(std::uint32_t slot, float distance, bool) noexcept {
        if (accept(slot)) {
            best.insert({distance, slot}, limit);
            radius = best.back().distance;
        }
        return true;
    }
};

} // namespace detail

/// Walks levels `from` down to `to` + 1, each time moving to a strictly closer
/// neighbour until none is closer, and returns the closest node reached with
/// its distance (`start`'s when the walk has no level to descend); `first`
/// is the walker's vector address or slot. The list being scanned is
/// the one of the node the scan started from, even after the walk has moved
/// on. A neighbour on a level has a list on it; a record that says otherwise
/// is never followed.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename first_at, typename metric_at>
candidate_t index_gt<dynamic_allocator_at, tape_allocator_at>::descend_greedy_(first_at first, slot_t start,
                                                                               level_t from, level_t to,
                                                                               detail::list_reading_t reading,
                                                                               metric_at& metric,
                                                                               context_t& context) noexcept {
    slot_t closest = start;
    // A batch of one: the batch kernels are the fast ones, with the same bits.
    float closest_distance;
    measure_slots(metric, first, &closest, 1, &closest_distance);
    ++context.distances_computed;
    slot_t* const gathered = context.gathered.data();
    float* const measured = context.measured.data();
    for (level_t level = from; level > to; --level) {
        bool changed = true;
        while (changed) {
            changed = false;
            slot_t const expanded = closest;
            open_list_(expanded, reading, expanded);
            neighbours_ref_t const list = neighbours(node_at(expanded), level);
            std::size_t const count = (std::min<std::size_t>)(list.size(), list_capacity_(level));
            std::size_t const published = published_slots_();
            std::size_t listed = 0;
            for (std::size_t i = 0; i != count; ++i) {
                slot_t const neighbour = list[i];
                if (is_valid_slot_(neighbour, published) && node_at(neighbour).level() >= level) {
                    gathered[listed++] = neighbour;
                    prefetch_slot(metric, neighbour);
                }
            }
            ++context.nodes_expanded;
            close_list_(expanded, reading);
            measure_slots(metric, first, gathered, listed, measured);
            context.distances_computed += listed;
            for (std::size_t j = 0; j != listed; ++j) {
                if (ranks_before(measured[j], closest_distance)) {
                    closest_distance = measured[j];
                    closest = gathered[j];
                    changed = true;
                }
            }
        }
    }
    return {closest_distance, closest};
}

/// Beam search of `level` from `start` for `first`, the walker's vector
/// address or slot, under `rule`; the start's distance is the one the walk
/// that found it measured, metric(first, start.slot), (see detail::beam_rule_gt for its three
/// calls): the walk expands the frontier's closest until `rule.stops` it,
/// and hands every measured node that `rule.keeps` to the frontier and to
/// `rule.meet`, the start included. The unvisited neighbours of a list are
/// gathered while its node's lock, if `reading` takes one, is held, and
/// measured once it is released, so that writers wait on it no longer than
/// the copy. Leaves `best` of the context to the rule, cleared first. False
/// when the visited set cannot grow or `rule.meet` failed; what was found
/// so far stays.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename first_at, typename metric_at, typename rule_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::search_level_(first_at first, candidate_t start, level_t level,
                                                                      detail::list_reading_t reading, slot_t own,
                                                                      metric_at& metric, rule_at& rule,
                                                                      context_t& context) noexcept {
    auto& visited = context.visited;
    auto& frontier = context.frontier;
    visited.clear();
    frontier.clear();
    context.best.clear();
    if (!visited.reserve(config_.base_connectivity + 1))
        return false;

    visited.insert(start.slot);
    bool complete = rule.meet(start.slot, start.distance, frontier.push({-start.distance, start.slot}));

    std::size_t const capacity = list_capacity_(level);
    slot_t* const gathered = context.gathered.data();
    float* const measured = context.measured.data();
    // The node expanded next is most often the frontier's closest after this
    // one: its unvisited neighbours, gathered now and measured in the same
    // batch, fill lanes that one list leaves idle. They are exactly what its
    // own expansion would gather, since only gathering marks nodes visited,
    // and are used only if it is indeed expanded next; otherwise the work is
    // dropped and it is gathered again when its turn comes.
    slot_t ahead = 0;
    std::size_t ahead_first = 0, ahead_count = 0;
    bool ahead_ready = false;
    while (complete && !frontier.empty()) {
        candidate_t const top = frontier.top();
        if (rule.stops(-top.distance))
            break;
        frontier.pop();
        ++context.nodes_expanded;
        if (!frontier.empty())
            prefetch_list_(frontier.top().slot, level);

        slot_t const* batch = gathered;
        float const* distances = measured;
        std::size_t fresh = 0;
        if (ahead_ready && top.slot == ahead) {
            ahead_ready = false;
            if (!visited.reserve(visited.size() + ahead_count))
                return false;
            batch = gathered + ahead_first;
            distances = measured + ahead_first;
            for (std::size_t i = 0; i != ahead_count; ++i)
                visited.insert(batch[i]);
            fresh = ahead_count;
        } else {
            ahead_ready = false;
            if (!open_list_(top.slot, reading, own))
                continue;
            neighbours_ref_t const list = neighbours(node_at(top.slot), level);
            std::size_t const count = (std::min<std::size_t>)(list.size(), capacity);
            if (!visited.reserve(visited.size() + count)) {
                close_list_(top.slot, reading);
                return false;
            }
            std::size_t const published = published_slots_();
            for (std::size_t i = 0; i != count; ++i) {
                slot_t const neighbour = list[i];
                if (is_valid_slot_(neighbour, published) && !visited.insert(neighbour)) {
                    gathered[fresh++] = neighbour;
                    prefetch_slot(metric, neighbour);
                }
            }
            close_list_(top.slot, reading);

            // Gathered ahead only when it may be expanded next: a beam that
            // would stop before it now stops before it later too.
            ahead_first = fresh;
            ahead_count = 0;
            if (gains_from_wider_batches<metric_at>() && !frontier.empty() &&
                !rule.stops(-frontier.top().distance) && open_list_(frontier.top().slot, reading, own)) {
                ahead = frontier.top().slot;
                neighbours_ref_t const next = neighbours(node_at(ahead), level);
                std::size_t const next_count = (std::min<std::size_t>)(next.size(), capacity);
                std::size_t const next_published = published_slots_();
                slot_t* const taken = gathered + ahead_first;
                for (std::size_t i = 0; i != next_count; ++i) {
                    slot_t const neighbour = next[i];
                    if (!is_valid_slot_(neighbour, next_published) || visited.contains(neighbour) ||
                        std::find(taken, taken + ahead_count, neighbour) != taken + ahead_count)
                        continue;
                    taken[ahead_count++] = neighbour;
                    prefetch_slot(metric, neighbour);
                }
                close_list_(ahead, reading);
                ahead_ready = true;
            }
            measure_slots(metric, first, gathered, fresh + ahead_count, measured);
            context.distances_computed += fresh + ahead_count;
        }

        for (std::size_t j = 0; j != fresh; ++j) {
            float const distance = distances[j];
            if (!rule.keeps(distance))
                continue;
            slot_t const neighbour = batch[j];
            bool const pushed = frontier.push({-distance, neighbour});
            prefetch_node_address_(neighbour);
            complete = rule.meet(neighbour, distance, pushed) && complete;
        }
    }
    return complete;
}

/// The beam search of an insertion on `level` for `slot`, whose vector
/// `first` is (its address or the slot itself): leaves up to `limit`
/// candidates in `best`, in ascending distance. The slot itself is walked
/// through but never becomes a candidate of its own list; a node being added
/// can be met that way too, once another insertion has linked back to it.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename first_at, typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::search_for_links_(first_at first, candidate_t start,
                                                                          slot_t slot,
                                                                          level_t level, std::size_t limit,
                                                                          detail::list_reading_t reading,
                                                                          metric_at& metric,
                                                                          context_t& context) noexcept {
    auto const others = [slot](slot_t other) noexcept { return other != slot; };
    detail::beam_rule_gt<decltype(others) const> rule{context.best, limit, others};
    return search_level_(first, start, level, reading, slot, metric, rule, context);
}

} // namespace ostra::quorvex
