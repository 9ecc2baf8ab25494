#pragma once

#include <algorithm>
#include <mutex>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/index.hpp"
#include "engine/graph/level_sampling.hpp"

// Linking vectors into the graph: level sampling, the greedy descent shared
// with queries, the two level searches of insertion, `add` and `relink`.

namespace ostra::quorvex {

namespace detail {
/// The beam width of insertions when the caller passes 0.
inline constexpr std::size_t default_expansion_add = 128;
} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
level_t index_gt<dynamic_allocator_at, tape_allocator_at>::sample_level_(context_t& context) noexcept {
    return sample_level(context.level_state, level_multiplier_);
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
context_t* index_gt<dynamic_allocator_at, tape_allocator_at>::prepare_insertion_(std::size_t thread,
                                                                                 std::size_t expansion,
                                                                                 error_t& error) noexcept {
    if (is_immutable()) {
        error = immutable_add_message;
        return nullptr;
    }
    if (thread >= contexts_.size()) {
        error = reserve_capacity_message;
        return nullptr;
    }
    context_t& context = contexts_[thread];
    context.best.clear();
    context.frontier.clear();
    std::size_t const widest_list = (std::max)(config_.connectivity, config_.base_connectivity);
    if (!context.best.reserve((std::max)(widest_list + 1, expansion)) || !context.frontier.reserve(expansion)) {
        error = out_of_memory_message;
        return nullptr;
    }
    return &context;
}

/// Walks levels `from` down to `to` + 1, each time moving to a strictly closer
/// neighbour until none is closer, and returns the closest node reached. The
/// list being scanned is the one of the node the scan started from, even
/// after the walk has moved on.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
typename index_gt<dynamic_allocator_at, tape_allocator_at>::slot_t
index_gt<dynamic_allocator_at, tape_allocator_at>::descend_greedy_(std::byte const* vector, slot_t start,
                                                                   level_t from, level_t to, metric_at& metric,
                                                                   context_t& context) noexcept {
    slot_t closest = start;
    ++context.distances_computed;
    float closest_distance = metric(vector, closest);
    if (to >= from)
        return closest;
    bool const takes_locks = !is_immutable();
    slot_t gathered[detail::measure_batch_slots];
    float distances[detail::measure_batch_slots];
    for (level_t level = from; level > to; --level) {
        bool changed = true;
        while (changed) {
            changed = false;
            slot_t const expanded = closest;
            if (takes_locks)
                lock_node_(expanded);
            neighbors_ref_t const list = neighbors(node_at(expanded), level);
            std::size_t const count = (std::min<std::size_t>)(list.size(), list_capacity_(level));
            std::size_t const published = published_slots_();
            // The list is copied under the lock and measured after it, as in
            // the level searches; the re-selection pool is idle here too.
            candidate_t* const listed = context.refine_pool.data();
            std::size_t listed_count = 0;
            for (std::size_t i = 0; i != count; ++i) {
                slot_t const neighbour = list[i];
                // A neighbour on this level has a list on it; a record that
                // says otherwise is never followed.
                if (is_valid_slot_(neighbour, published) && node_at(neighbour).level() >= level)
                    listed[listed_count++].slot = neighbour;
            }
            ++context.nodes_expanded;
            if (takes_locks)
                unlock_node_(expanded);
            // Measured in runs, then compared in list order: the same walk as
            // one neighbour at a time.
            for (std::size_t done = 0; done != listed_count;) {
                std::size_t const run = (std::min)(listed_count - done, detail::measure_batch_slots);
                for (std::size_t j = 0; j != run; ++j)
                    gathered[j] = listed[done + j].slot;
                measure_slots(metric, vector, gathered, run, distances);
                context.distances_computed += run;
                for (std::size_t j = 0; j != run; ++j) {
                    if (ranks_before(distances[j], closest_distance)) {
                        closest_distance = distances[j];
                        closest = gathered[j];
                        changed = true;
                    }
                }
                done += run;
            }
        }
    }
    return closest;
}

/// Beam search of one level for linking `slot`: leaves up to `limit`
/// candidates in `best`, in ascending distance. The slot itself is walked
/// through but never becomes a candidate of its own list; a node being added
/// can be met that way too, once another insertion has linked back to it.
/// A relink expands other nodes only when their lock is free. False when the
/// visited set cannot grow; an addition then keeps what was found so far.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::search_level_(std::byte const* vector, slot_t start,
                                                                      slot_t slot, level_t level, std::size_t limit,
                                                                      bool relinking, metric_at& metric,
                                                                      context_t& context) noexcept {
    auto& visited = context.visited;
    auto& frontier = context.frontier;
    auto& best = context.best;
    visited.clear();
    frontier.clear();
    best.clear();
    if (!visited.reserve(config_.base_connectivity + 1))
        return false;

    ++context.distances_computed;
    float const start_distance = metric(vector, start);
    frontier.push_reserved({-start_distance, start});
    if (start != slot)
        best.insert_reserved({start_distance, start});
    visited.insert(start);
    float radius = start_distance;

    std::size_t const capacity = list_capacity_(level);
    slot_t fresh[detail::measure_batch_slots];
    float distances[detail::measure_batch_slots];
    while (!frontier.empty()) {
        candidate_t const top = frontier.top();
        if (ranks_before(radius, -top.distance) && best.size() >= limit)
            break;
        frontier.pop();
        ++context.nodes_expanded;
        // As in queries: the next top's list is fetched while this one is measured.
        if (!frontier.empty())
            prefetch_list_(frontier.top().slot, level);

        if (!relinking || top.slot == slot)
            lock_node_(top.slot);
        else if (!try_lock_node_(top.slot))
            continue;
        neighbors_ref_t const list = neighbors(node_at(top.slot), level);
        std::size_t const count = (std::min<std::size_t>)(list.size(), capacity);
        if (!visited.reserve(visited.size() + count)) {
            unlock_node_(top.slot);
            return false;
        }
        std::size_t const published = published_slots_();
        // The unvisited neighbours are gathered under the lock, which guards
        // the list only, and measured once it is released, so that other
        // insertions wait on it no longer than the copy. The re-selection
        // pool is idle during level searches and holds a full list.
        candidate_t* const gathered = context.refine_pool.data();
        std::size_t gathered_count = 0;
        for (std::size_t i = 0; i != count; ++i) {
            slot_t const neighbour = list[i];
            if (is_valid_slot_(neighbour, published) && !visited.insert(neighbour))
                gathered[gathered_count++].slot = neighbour;
        }
        unlock_node_(top.slot);
        // Measured in runs, then tested in list order: the same outcome as
        // one neighbour at a time.
        for (std::size_t done = 0; done != gathered_count;) {
            std::size_t const run = (std::min)(gathered_count - done, detail::measure_batch_slots);
            for (std::size_t j = 0; j != run; ++j)
                fresh[j] = gathered[done + j].slot;
            measure_slots(metric, vector, fresh, run, distances);
            context.distances_computed += run;
            for (std::size_t j = 0; j != run; ++j) {
                slot_t const neighbour = fresh[j];
                float const distance = distances[j];
                if (best.size() < limit || ranks_before(distance, radius)) {
                    frontier.push({-distance, neighbour});
                    prefetch_node_address_(neighbour);
                    if (neighbour != slot) {
                        best.insert({distance, neighbour}, limit);
                        radius = best.back().distance;
                    }
                }
            }
            done += run;
        }
    }
    return true;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename on_success_at>
add_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::add(key_t key, std::byte const* vector,
                                                                    metric_at&& metric, std::size_t expansion,
                                                                    std::size_t thread,
                                                                    on_success_at&& on_success) noexcept {
    add_result_t result;
    if (expansion == 0)
        expansion = detail::default_expansion_add;
    context_t* const prepared = prepare_insertion_(thread, expansion, result.error);
    if (!prepared)
        return result;
    context_t& context = *prepared;

    std::unique_lock<std::mutex> level_lock(level_mutex_);
    entry_point_t const entry = entry_point();
    level_t const level = sample_level_(context);
    // Slots are counted only under this mutex, and a slot is counted only
    // once its node is stored: walks then test slots against the count alone.
    std::size_t const taken = node_count_.load();
    if (taken >= node_capacity_.load()) {
        result.error = reserve_capacity_message;
        return result;
    }
    node_t const node = node_make_(key, level);
    if (!node) {
        result.error = out_of_memory_message;
        return result;
    }
    slot_t const slot = static_cast<slot_t>(taken);
    store_node_(slot, node);
    node_count_.store(taken + 1, std::memory_order_release);
    // A node that rises above the top keeps the mutex through its linking,
    // so other insertions wait for the new entry point.
    if (level <= entry.top_level)
        level_lock.unlock();

    on_success(slot);
    result.slot = slot;
    result.new_size = taken + 1;
    if (taken == 0) {
        publish_entry_point_(level, slot);
        return result;
    }

    std::uint64_t const expanded_before = context.nodes_expanded;
    std::uint64_t const computed_before = context.distances_computed;
    std::uint64_t const link_steps_before = context.link_refine_steps;
    std::uint64_t const reverse_steps_before = context.reverse_refine_steps;

    slot_t closest = descend_greedy_(vector, entry.slot, entry.top_level, level, metric, context);
    for (level_t l = (std::min)(level, entry.top_level); l >= 0; --l) {
        search_level_(vector, closest, slot, l, expansion, false, metric, context);
        lock_node_(slot);
        neighbors_ref_t const own = neighbors(node, l);
        // Another insertion that met this node on a higher level may already
        // have linked back to it here. Those links are kept after the node's
        // own, as far as the list has room, or that node would lose its only
        // way in; alone on the graph the list is still empty at this point.
        std::size_t const foreign = (std::min<std::size_t>)(own.size(), list_capacity_(l));
        // The re-selection pool is idle until the reverse links and holds a full list.
        candidate_t* const kept = context.refine_pool.data();
        for (std::size_t i = 0; i != foreign; ++i)
            kept[i].slot = own[i];
        own.clear();
        span_gt<candidate_t> const chosen = form_links_to_closest_(slot, l, metric, context);
        for (std::size_t i = 0; i != foreign && own.size() < list_capacity_(l); ++i) {
            bool listed = false;
            for (std::uint32_t j = 0; j != own.size() && !listed; ++j)
                listed = own[j] == kept[i].slot;
            if (!listed)
                own.push_back(kept[i].slot);
        }
        if (!chosen.empty())
            closest = chosen[0].slot;
        unlock_node_(slot);
        form_reverse_links_(slot, chosen, vector, l, metric, context);
    }
    if (level > entry.top_level)
        publish_entry_point_(level, slot);

    result.nodes_expanded = context.nodes_expanded - expanded_before;
    result.distances_computed = context.distances_computed - computed_before;
    result.link_refine_steps = context.link_refine_steps - link_steps_before;
    result.reverse_refine_steps = context.reverse_refine_steps - reverse_steps_before;
    return result;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename on_success_at>
add_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::relink(slot_t slot, key_t key, std::byte const* vector,
                                                                       metric_at&& metric, std::size_t expansion,
                                                                       std::size_t thread,
                                                                       on_success_at&& on_success) noexcept {
    add_result_t result;
    if (expansion == 0)
        expansion = detail::default_expansion_add;
    context_t* const prepared = prepare_insertion_(thread, expansion, result.error);
    if (!prepared)
        return result;
    if (slot >= node_count_.load()) {
        result.error = reserve_capacity_message;
        return result;
    }
    context_t& context = *prepared;

    node_t const node = node_at(slot);
    level_t const level = node.level();
    entry_point_t entry;
    {
        std::lock_guard<std::mutex> level_lock(level_mutex_);
        entry = entry_point();
    }

    std::uint64_t const expanded_before = context.nodes_expanded;
    std::uint64_t const computed_before = context.distances_computed;

    slot_t closest = entry.slot;
    if (level != entry.top_level)
        closest = descend_greedy_(vector, entry.slot, entry.top_level, level, metric, context);
    for (level_t l = (std::min)(level, entry.top_level); l >= 0; --l) {
        if (!search_level_(vector, closest, slot, l, expansion, true, metric, context)) {
            result.error = out_of_memory_message;
            return result;
        }
        lock_node_(slot);
        neighbors(node, l).clear();
        span_gt<candidate_t> const chosen = form_links_to_closest_(slot, l, metric, context);
        if (!chosen.empty())
            closest = chosen[0].slot;
        unlock_node_(slot);
        form_reverse_links_(slot, chosen, vector, l, metric, context);
    }
    if (node.key() != key)
        node.set_key(key);
    on_success(slot);

    result.slot = slot;
    result.nodes_expanded = context.nodes_expanded - expanded_before;
    result.distances_computed = context.distances_computed - computed_before;
    return result;
}

} // namespace ostra::quorvex
