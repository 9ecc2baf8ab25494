#pragma once

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "engine/graph/beam_search.hpp"
#include "engine/graph/index.hpp"
#include "engine/graph/level_sampling.hpp"

// Linking vectors into the graph: level sampling, `add` and `relink`. Their
// walks are those of queries, reading lists under the nodes' locks.

namespace ostra::quorvex {

namespace detail {
/// Levels from 0 whose reverse links an insertion makes after all its own.
inline constexpr level_t deferred_levels = 64;
} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
level_t index_gt<dynamic_allocator_at, tape_allocator_at>::sample_level_(context_t& context) noexcept {
    return sample_level(context.level_state, level_multiplier_);
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
context_t* index_gt<dynamic_allocator_at, tape_allocator_at>::prepare_insertion_(std::size_t thread,
                                                                                 std::size_t& expansion,
                                                                                 error_t& error) noexcept {
    if (expansion == 0)
        expansion = detail::default_expansion_add;
    // A beam as wide as the graph can grow keeps every node it reaches: a
    // wider one changes no link, and would only take memory.
    expansion = (std::min)(expansion, (std::max)(node_capacity_.load(), std::size_t(1)));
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

/// Writes the own links of `slot` on `level`, chosen from the context's
/// `best`, under the node's lock, and returns them. What the list held is
/// kept after them as far as it has room: links that other insertions gave
/// the node, before or while it is linked, may be the only way in to the
/// nodes they come from. A new node has them when another insertion met it
/// on a higher level; a relinked one has all the links its old vector chose
/// and gained, and a node added next to a removed entry may have no other
/// way in than that entry (RacingAdditionsOfOneKeyLeaveEveryWinnerReachable).
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
span_gt<candidate_t> index_gt<dynamic_allocator_at, tape_allocator_at>::relist_(slot_t slot, level_t level,
                                                                                metric_at& metric,
                                                                                context_t& context) noexcept {
    lock_node_(slot);
    neighbours_ref_t const own = neighbours(node_at(slot), level);
    std::size_t const capacity = list_capacity_(level);
    std::size_t const listed = (std::min<std::size_t>)(own.size(), capacity);
    // The gathering array is idle until the next level's search and holds a full list.
    slot_t* const kept = context.gathered.data();
    for (std::size_t i = 0; i != listed; ++i)
        kept[i] = own[i];
    own.clear();
    span_gt<candidate_t> const chosen = form_links_to_closest_(slot, level, metric, context);
    for (std::size_t i = 0; i != listed && own.size() < capacity; ++i) {
        bool present = kept[i] == slot;
        for (std::uint32_t j = 0; j != own.size() && !present; ++j)
            present = own[j] == kept[i];
        if (!present)
            own.push_back(kept[i]);
    }
    settle_list_(slot, own, level, kept, listed);
    unlock_node_(slot);
    return chosen;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename first_at, typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::rank_candidates_(first_at first, metric_at& metric,
                                                                         context_t& context) noexcept {
    sorted_buffer_gt<candidate_t>& best = context.best;
    candidate_t* const candidates = best.data();
    std::size_t const count = best.size();
    // The front half of the walk's order, as far as a batch holds.
    std::size_t const head = (std::min)((count + 1) / 2, detail::measure_batch_slots);
    slot_t walked[detail::measure_batch_slots];
    slot_t slots[detail::measure_batch_slots];
    float distances[detail::measure_batch_slots];
    for (std::size_t i = 0; i != head; ++i)
        walked[i] = candidates[i].slot;
    for (std::size_t done = 0; done < count;) {
        std::size_t const run = (std::min)(count - done, detail::measure_batch_slots);
        for (std::size_t i = 0; i != run; ++i)
            slots[i] = candidates[done + i].slot;
        measure_slots(metric, first, slots, run, distances);
        for (std::size_t i = 0; i != run; ++i)
            candidates[done + i].distance = distances[i];
        done += run;
    }
    context.distances_computed += count;
    // Equal distances keep the smaller slot first, so the order depends on
    // the candidates alone and not on the order the walk met them.
    std::sort(candidates, candidates + count, [](candidate_t const& a, candidate_t const& b) noexcept {
        if (ranks_before(a.distance, b.distance))
            return true;
        return !ranks_before(b.distance, a.distance) && a.slot < b.slot;
    });
    // The walk told the nearest apart when the closest candidates (as many as
    // half a list) were all in the front half of its own order. Otherwise
    // they sit closer together than the walk's metric resolves, and what it
    // left out may be closer still.
    std::size_t const closest = (std::min)(config_.connectivity, count) / 2;
    for (std::size_t i = 0; i != closest; ++i)
        if (std::find(walked, walked + head, candidates[i].slot) == walked + head)
            return false;
    return true;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename walk_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::link_levels_(slot_t slot, std::byte const* vector,
                                                                     level_t level, entry_point_t entry,
                                                                     std::size_t expansion,
                                                                     detail::list_reading_t reading,
                                                                     bool stops_without_memory, metric_at& metric,
                                                                     walk_at const& walk,
                                                                     context_t& context) noexcept {
    constexpr bool apart = !std::is_same_v<walk_at, detail::linking_walk_t>;
    std::byte const* const walk_first = [&]() noexcept {
        if constexpr (apart)
            return walk.first;
        else
            return vector;
    }();
    auto& walk_metric = [&]() noexcept -> auto& {
        if constexpr (apart)
            return *walk.metric;
        else
            return metric;
    }();
    candidate_t closest = descend_greedy_(walk_first, entry.slot, entry.top_level, level,
                                          detail::list_reading_t::locked, walk_metric, context);
    level_t const top = (std::min)(level, entry.top_level);
    // How many own links each level keeps for its reverse links; the
    // highest levels a sampler can give, and more, have theirs at once.
    std::size_t kept[detail::deferred_levels] = {};
    bool complete = true;
    for (level_t l = top; l >= 0; --l) {
        // False only when the search ran out of memory and that must stop the linking.
        auto const searched = [&](auto first, candidate_t start, auto& by) noexcept {
            return search_for_links_(first, start, slot, l, expansion, reading, by, context) ||
                   !stops_without_memory;
        };
        if constexpr (apart) {
            std::uint32_t& doubt = context.walk_doubt;
            if (doubt >= detail::walk_doubt_skip) {
                --doubt;
                // The walk's distance to the start is no use to the linking metric.
                measure_slots(metric, vector, &closest.slot, 1, &closest.distance);
                ++context.distances_computed;
                complete = searched(vector, closest, metric);
            } else {
                complete = searched(walk_first, closest, walk_metric);
                // Where the walk could not tell the nearest apart, the level
                // is searched again on the linking metric from the closest
                // it found.
                if (complete) {
                    bool const told_apart = rank_candidates_(vector, metric, context);
                    doubt = told_apart ? (doubt ? doubt - 1 : 0)
                                       : (std::min)(doubt + detail::walk_doubt_step, detail::walk_doubt_limit);
                    complete = told_apart || searched(vector, context.best[0], metric);
                }
            }
        } else {
            complete = searched(walk_first, closest, walk_metric);
        }
        if (!complete)
            break;
        span_gt<candidate_t> const chosen = relist_(slot, l, metric, context);
        if (!chosen.empty()) {
            closest = chosen[0];
            // The next level's walk starts from the closest link with the
            // walk's own distance to it.
            if constexpr (apart) {
                measure_slots(walk_metric, walk.first, &closest.slot, 1, &closest.distance);
                ++context.distances_computed;
            }
        }
        // The reverse links wait until every level has its own links: other
        // insertions meet the node only through them, and one that met it on
        // a higher level before its lower lists exist would find nothing
        // more from it there, nor give it an anchor of lower rank.
        std::size_t const first = static_cast<std::size_t>(l) * config_.connectivity;
        if (l >= detail::deferred_levels || first + chosen.size() > context.linked.size()) {
            form_reverse_links_(slot, chosen, l, metric, context);
            give_way_in_(slot, chosen, l, context);
            continue;
        }
        std::copy(chosen.begin(), chosen.end(), context.linked.data() + first);
        kept[l] = chosen.size();
    }
    // A new node ranks after everything its search could meet.
    if (anchors_.rank_of(slot) == anchors_t::unranked)
        anchors_.rank_next(slot);
    for (level_t l = 0; l <= (std::min)(top, static_cast<level_t>(detail::deferred_levels - 1)); ++l) {
        if (kept[l] == 0)
            continue;
        span_gt<candidate_t> const chosen{context.linked.data() + static_cast<std::size_t>(l) * config_.connectivity,
                                          kept[l]};
        form_reverse_links_(slot, chosen, l, metric, context);
        give_way_in_(slot, chosen, l, context);
    }
    return complete;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename on_success_at, typename walk_at>
add_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::add(key_t key, std::byte const* vector,
                                                                    metric_at&& metric, std::size_t expansion,
                                                                    std::size_t thread, on_success_at&& on_success,
                                                                    walk_at walk) noexcept {
    add_result_t result;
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
        anchors_.rank_next(slot);
        publish_entry_point_(level, slot);
        return result;
    }

    std::uint64_t const expanded_before = context.nodes_expanded;
    std::uint64_t const computed_before = context.distances_computed;
    std::uint64_t const link_steps_before = context.link_refine_steps;
    std::uint64_t const reverse_steps_before = context.reverse_refine_steps;

    // Without room to grow the visited set, the node keeps what was found so far.
    link_levels_(slot, vector, level, entry, expansion, detail::list_reading_t::locked, false, metric, walk, context);
    if (level > entry.top_level) {
        // Searches will start here: every node reached from the old entry
        // stays reached only if the old entry is, and that link is its anchor.
        link_into_(slot, entry.slot, entry.top_level, true);
        publish_entry_point_(level, slot);
    }

    result.nodes_expanded = context.nodes_expanded - expanded_before;
    result.distances_computed = context.distances_computed - computed_before;
    result.link_refine_steps = context.link_refine_steps - link_steps_before;
    result.reverse_refine_steps = context.reverse_refine_steps - reverse_steps_before;
    return result;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename on_success_at, typename walk_at>
add_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::relink(slot_t slot, key_t key, std::byte const* vector,
                                                                       metric_at&& metric, std::size_t expansion,
                                                                       std::size_t thread, on_success_at&& on_success,
                                                                       walk_at walk) noexcept {
    add_result_t result;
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

    // A relink expands other nodes only when their lock is free.
    if (!link_levels_(slot, vector, level, entry, expansion, detail::list_reading_t::locked_or_skipped, true, metric,
                      walk, context)) {
        result.error = out_of_memory_message;
        return result;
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
