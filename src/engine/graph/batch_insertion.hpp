#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/beam_search.hpp"
#include "engine/graph/index.hpp"
#include "engine/graph/level_sampling.hpp"
#include "engine/graph/round_workers.hpp"

// Batch insertion in rounds. Every element of a round searches the graph as
// the previous rounds left it, which nobody writes while the round searches,
// so the outcome of a search cannot depend on which thread ran it or when.
// The round's links are then applied grouped by the node that receives
// them, in slot order, with ties in distance broken by slot. Rounds grow
// with the graph but stay a small share of it and of the final size:
// elements of one round never see each other, which would cost recall in
// rounds of a larger share.

namespace ostra::quorvex {

namespace detail {

inline constexpr char const batch_stopped_message[] = "Batch addition was stopped";

/// Rounds never exceed 1/`batch_round_share` of the final node count, ...
inline constexpr std::size_t batch_round_share = 64;
/// ... nor 1/`batch_round_growth` of the nodes already linked, ...
inline constexpr std::size_t batch_round_growth = 32;
/// ... unless that is below this many elements.
inline constexpr std::size_t batch_round_floor = 64;

/// A well-mixed 64-bit function of `value` (the splitmix64 finaliser).
constexpr std::uint64_t mix_bits(std::uint64_t value) noexcept {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

/// The level of the node a batch places at `slot`: a generator state in
/// [1, 2^31 - 2] derived from the slot alone, then one draw.
inline level_t batch_level_of(std::uint64_t slot, double multiplier) noexcept {
    std::uint32_t state = static_cast<std::uint32_t>(mix_bits(slot) % 2147483646u) + 1u;
    return sample_level(state, multiplier);
}

/// Ranks candidates by distance, then by slot, so that equal distances sort
/// the same on every run.
struct candidate_slot_less_t {
    bool operator()(candidate_t const& a, candidate_t const& b) const noexcept {
        if (ranks_before(a.distance, b.distance))
            return true;
        if (ranks_before(b.distance, a.distance))
            return false;
        return a.slot < b.slot;
    }
};

/// Reverse-link groups a thread takes at once: most groups are a push onto
/// a list with room, far cheaper than a shared counter's contended add.
inline constexpr std::size_t batch_groups_taken = 64;

/// A neighbour list of a node that existed before the batch, as it was
/// before a round of the batch rewrote it.
struct batch_saved_list_t {
    std::uint32_t slot;
    level_t level;
    std::uint32_t count;
    std::size_t first_cell;
};

} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename round_at, typename stop_at>
error_t index_gt<dynamic_allocator_at, tape_allocator_at>::add_batch(key_t const* keys, std::size_t count,
                                                                      metric_at&& metric, std::size_t expansion,
                                                                      std::size_t threads, round_at&& on_round,
                                                                      stop_at&& stop) noexcept {
    if (expansion == 0)
        expansion = detail::default_expansion_add;
    // As for a single addition: no wider than the graph can grow.
    expansion = (std::min)(expansion, (std::max)(node_capacity_.load(), std::size_t(1)));
    threads = (std::max)(std::size_t(1), threads);
    if (is_immutable())
        return error_t(immutable_add_message);
    if (count == 0)
        return {};
    std::size_t const first = node_count_.load();
    if (threads > contexts_.size() || first + count > node_capacity_.load() || first + count < first)
        return error_t(reserve_capacity_message);

    // Every record is made before the first link, so that the rounds never
    // allocate a node and a refused one changes nothing yet.
    for (std::size_t i = 0; i != count; ++i) {
        level_t const level = detail::batch_level_of(first + i, level_multiplier_);
        node_t const node = node_make_(keys[i], level);
        if (!node) {
            for (std::size_t j = 0; j != i; ++j)
                node_pointers_[first + j] = nullptr;
            return error_t(out_of_memory_message);
        }
        node_pointers_[first + i] = node.data();
    }

    entry_point_t const entry_before = entry_point();
    std::vector<detail::batch_saved_list_t> saved;
    std::vector<std::uint32_t> saved_cells;
    auto const roll_back = [&]() noexcept {
        for (std::size_t i = saved.size(); i != 0; --i) {
            detail::batch_saved_list_t const& old = saved[i - 1];
            neighbors_ref_t const list = neighbors(node_at(old.slot), old.level);
            list.clear();
            for (std::uint32_t j = 0; j != old.count; ++j)
                list.set(j, saved_cells[old.first_cell + j]);
            list.set_size(old.count);
        }
        node_count_.store(first, std::memory_order_release);
        for (std::size_t i = 0; i != count; ++i)
            node_pointers_[first + i] = nullptr;
        std::lock_guard<std::mutex> lock(level_mutex_);
        publish_entry_point_(entry_before.top_level, entry_before.slot);
    };

    std::size_t const total = first + count;
    std::size_t const round_cap = (std::max)(detail::batch_round_floor, total / detail::batch_round_share);
    // Per target and level: the pairs (target, new source) of one round.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::vector<std::size_t> group_starts;
    std::vector<level_t> group_levels;
    std::atomic<char const*> failure{nullptr};
    auto const fail = [&](char const* message) noexcept {
        char const* expected = nullptr;
        failure.compare_exchange_strong(expected, message);
    };

    // The round's elements in the order the threads take them: the higher
    // an element's level, the more levels it searches, so those go first
    // and the searches that end a round are short ones.
    std::vector<slot_t> order;
    try {
        order.reserve((std::min)(count, round_cap));
    } catch (...) {
        roll_back();
        return error_t(out_of_memory_message);
    }
    detail::round_workers_t workers(threads);
    std::size_t done = 0;
    while (done != count) {
        std::size_t const present = first + done;
        std::size_t const share = (std::max)(detail::batch_round_floor, present / detail::batch_round_growth);
        std::size_t const round =
            (std::min)({count - done, (std::max)(std::size_t(1), present), round_cap, share});
        std::size_t const begin = present, end = present + round;
        entry_point_t const entry = entry_point();

        order.clear();
        for (std::size_t slot = begin; slot != end; ++slot)
            order.push_back(static_cast<slot_t>(slot));
        std::sort(order.begin(), order.end(), [&](slot_t a, slot_t b) noexcept {
            level_t const level_a = node_at(a).level(), level_b = node_at(b).level();
            return level_a != level_b ? level_a > level_b : a < b;
        });

        // Search: each element alone against the frozen graph, its own lists
        // written into its own record.
        std::atomic<std::size_t> next{0};
        auto const search = [&](std::size_t thread) noexcept {
            context_t* const context = prepare_batch_context_(thread, expansion);
            if (!context) {
                fail(out_of_memory_message);
                return;
            }
            while (!failure.load(std::memory_order_relaxed)) {
                std::size_t const taken = next.fetch_add(1, std::memory_order_relaxed);
                if (taken >= round)
                    return;
                if (stop()) {
                    fail(detail::batch_stopped_message);
                    return;
                }
                if (!link_batch_element_(order[taken], entry, expansion, metric, *context)) {
                    fail(out_of_memory_message);
                    return;
                }
            }
        };
        workers.run(search);
        if (char const* message = failure.load()) {
            roll_back();
            return error_t(message);
        }

        // Links: above the old top the round's nodes only meet each other;
        // on every other level each new list sends its reverse links.
        level_t round_top = entry.top_level;
        slot_t round_entry = entry.slot;
        for (std::size_t slot = begin; slot != end; ++slot) {
            level_t const level = node_at(slot).level();
            if (level > round_top) {
                round_top = level;
                round_entry = static_cast<slot_t>(slot);
            }
        }
        if (!link_above_top_(begin, end, entry.top_level, round_top, metric, contexts_[0])) {
            roll_back();
            return error_t(out_of_memory_message);
        }
        // All levels of the round in one pass: groups of (level, target)
        // touch disjoint lists, so one wait ends the whole round.
        level_t const linked_top = (std::min)(round_top, entry.top_level);
        try {
            pairs.clear();
            group_starts.clear();
            group_levels.clear();
            for (level_t level = 0; level <= linked_top; ++level) {
                std::size_t const level_begin = pairs.size();
                for (std::size_t slot = begin; slot != end; ++slot) {
                    node_t const node = node_at(slot);
                    if (node.level() < level)
                        continue;
                    neighbors_ref_t const list = neighbors(node, level);
                    for (std::uint32_t i = 0; i != list.size(); ++i)
                        pairs.emplace_back(list[i], static_cast<std::uint32_t>(slot));
                }
                std::sort(pairs.begin() + level_begin, pairs.end());
                for (std::size_t i = level_begin; i != pairs.size(); ++i)
                    if (i == level_begin || pairs[i].first != pairs[i - 1].first) {
                        group_starts.push_back(i);
                        group_levels.push_back(level);
                        // Lists of nodes older than the batch are kept before
                        // they are first rewritten, to be put back if it fails.
                        std::uint32_t const target = pairs[i].first;
                        if (target >= first)
                            continue;
                        neighbors_ref_t const list = neighbors(node_at(target), level);
                        std::uint32_t const listed = list.size();
                        saved.push_back({target, level, listed, saved_cells.size()});
                        for (std::uint32_t j = 0; j != listed; ++j)
                            saved_cells.push_back(list[j]);
                    }
            }
            group_starts.push_back(pairs.size());
        } catch (...) {
            roll_back();
            return error_t(out_of_memory_message);
        }
        std::size_t const groups = group_levels.size();
        std::atomic<std::size_t> next_group{0};
        auto const apply = [&](std::size_t thread) noexcept {
            std::vector<candidate_t> pool;
            while (!failure.load(std::memory_order_relaxed)) {
                std::size_t const from = next_group.fetch_add(detail::batch_groups_taken, std::memory_order_relaxed);
                if (from >= groups)
                    return;
                std::size_t const to = (std::min)(groups, from + detail::batch_groups_taken);
                for (std::size_t g = from; g != to; ++g)
                    if (!apply_reverse_links_(pairs.data() + group_starts[g], group_starts[g + 1] - group_starts[g],
                                              group_levels[g], metric, contexts_[thread], pool)) {
                        fail(out_of_memory_message);
                        return;
                    }
            }
        };
        workers.run(apply);
        if (char const* message = failure.load()) {
            roll_back();
            return error_t(message);
        }

        node_count_.store(end, std::memory_order_release);
        if (round_top > entry.top_level) {
            std::lock_guard<std::mutex> lock(level_mutex_);
            publish_entry_point_(round_top, round_entry);
        }
        done += round;
        if (!on_round(done)) {
            roll_back();
            return error_t(detail::batch_stopped_message);
        }
    }
    return {};
}

/// The context of `thread` reserved for the searches of a batch; null
/// without memory.
template <typename dynamic_allocator_at, typename tape_allocator_at>
context_t* index_gt<dynamic_allocator_at, tape_allocator_at>::prepare_batch_context_(std::size_t thread,
                                                                                    std::size_t expansion) noexcept {
    context_t& context = contexts_[thread];
    context.best.clear();
    context.frontier.clear();
    std::size_t const widest_list = (std::max)(config_.connectivity, config_.base_connectivity);
    if (!context.best.reserve((std::max)(widest_list + 1, expansion)) || !context.frontier.reserve(expansion) ||
        !context.visited.reserve(config_.base_connectivity + 1))
        return nullptr;
    return &context;
}

/// Chooses the own lists of the new node at `slot` on every level up to the
/// frozen graph's top, walking only nodes of earlier rounds without locks.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::link_batch_element_(slot_t slot, entry_point_t entry,
                                                                           std::size_t expansion, metric_at& metric,
                                                                           context_t& context) noexcept {
    if (entry.top_level < 0)
        return true;
    node_t const node = node_at(slot);
    level_t const level = node.level();
    candidate_t closest =
        descend_greedy_(slot, entry.slot, entry.top_level, level, detail::list_reading_t::unlocked, metric, context);
    for (level_t l = (std::min)(level, entry.top_level); l >= 0; --l) {
        // Nodes of the running round are beyond the published count and never met.
        if (!search_for_links_(slot, closest, slot, l, expansion, detail::list_reading_t::unlocked, metric, context))
            return false;
        sorted_buffer_gt<candidate_t>& best = context.best;
        std::size_t const selected = select_diverse_(best.data(), best.size(), config_.connectivity, metric,
                                                     context, context.link_refine_steps);
        neighbors_ref_t const own = neighbors(node, l);
        for (std::size_t i = 0; i != selected; ++i)
            own.push_back(best[i].slot);
        if (selected != 0)
            closest = best[0];
    }
    return true;
}

/// Links the round's nodes `begin` .. `end` among themselves on the levels
/// above `old_top` up to `round_top`, where no earlier node lives: each
/// chooses from all the others of its level, ranked by (distance, slot).
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::link_above_top_(std::size_t begin, std::size_t end,
                                                                       level_t old_top, level_t round_top,
                                                                       metric_at& metric, context_t& context) noexcept {
    std::vector<slot_t> members;
    std::vector<candidate_t> pool;
    for (level_t level = round_top; level > old_top; --level) {
        try {
            members.clear();
            for (std::size_t slot = begin; slot != end; ++slot)
                if (node_at(slot).level() >= level)
                    members.push_back(static_cast<slot_t>(slot));
            pool.resize(members.size());
        } catch (...) {
            return false;
        }
        for (slot_t const owner : members) {
            std::size_t pooled = 0;
            for (slot_t const other : members)
                if (other != owner) {
                    ++context.distances_computed;
                    pool[pooled++] = {metric(owner, other), other};
                }
            std::sort(pool.begin(), pool.begin() + pooled, detail::candidate_slot_less_t{});
            std::size_t const selected = select_diverse_(pool.data(), pooled, list_capacity_(level), metric,
                                                         context, context.link_refine_steps);
            neighbors_ref_t const list = neighbors(node_at(owner), level);
            list.clear();
            for (std::size_t i = 0; i != selected; ++i)
                list.push_back(pool[i].slot);
        }
    }
    return true;
}

/// Adds the new sources of one target's `pairs` (target, source), sources
/// ascending, to the target's list on `level`. A list that would overflow
/// is re-selected among its members and the sources, ranked by distance to
/// the target and then by slot.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::apply_reverse_links_(
    std::pair<std::uint32_t, std::uint32_t> const* pairs, std::size_t count, level_t level, metric_at& metric,
    context_t& context, std::vector<candidate_t>& pool) noexcept {
    slot_t const target = pairs[0].first;
    std::size_t const capacity = list_capacity_(level);
    neighbors_ref_t const list = neighbors(node_at(target), level);
    std::size_t const listed = (std::min<std::size_t>)(list.size(), capacity);
    if (listed + count <= capacity) {
        for (std::size_t i = 0; i != count; ++i)
            list.push_back(pairs[i].second);
        return true;
    }
    try {
        pool.resize(listed + count);
    } catch (...) {
        return false;
    }
    slot_t members[detail::measure_batch_slots];
    float distances[detail::measure_batch_slots];
    std::size_t const pooled = listed + count;
    for (std::size_t i = 0; i != pooled;) {
        std::size_t const run = (std::min)(pooled - i, detail::measure_batch_slots);
        for (std::size_t j = 0; j != run; ++j)
            members[j] = i + j < listed ? list[i + j] : pairs[i + j - listed].second;
        measure_slots(metric, target, members, run, distances);
        context.distances_computed += run;
        for (std::size_t j = 0; j != run; ++j)
            pool[i + j] = {distances[j], members[j]};
        i += run;
    }
    std::sort(pool.begin(), pool.begin() + pooled, detail::candidate_slot_less_t{});
    std::size_t const selected =
        select_diverse_(pool.data(), pooled, capacity, metric, context, context.reverse_refine_steps);
    list.clear();
    for (std::size_t i = 0; i != selected; ++i)
        list.push_back(pool[i].slot);
    return true;
}

} // namespace ostra::quorvex
