#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/batch_profile.hpp"
#include "engine/graph/beam_search.hpp"
#include "engine/graph/index.hpp"
#include "engine/graph/level_sampling.hpp"
#include "engine/graph/round_workers.hpp"

// Batch insertion in rounds. Every element of a round searches the graph as
// the previous rounds left it, which nobody writes while the round searches,
// so the outcome of a search cannot depend on which thread ran it or when.
// Elements of one round cannot find each other that way, so each then also
// takes as candidates the members of its round that chose a node its search
// met: those a search would have found through that node's list had they
// been linked first. Without them, a round that brings the first members of
// a new cluster links them all to the same few far nodes, whose lists keep
// one of them, and the others are never reached. The round's links are then
// applied grouped by the node that receives them, in slot order, with ties
// in distance broken by slot.
//
// The batch is linked in a fixed shuffle of its slots, so that data sorted
// by class does not fill rounds with one cluster, and its rounds start at
// one element and double, counted from the batch's own elements, so that a
// batch far from what the graph holds starts as single additions would; then
// they grow with the graph but stay a small share of it and of the final size.

namespace ostra::quorvex {

namespace detail {

inline constexpr char const batch_stopped_message[] = "Batch addition was stopped";

/// Rounds never exceed the batch's elements linked before them (one for the
/// first), nor 1/`batch_round_share` of the final node count, ...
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

/// Batches that add at least 1/`batch_run_index_share` of the final node
/// count index the base level's chosen links by target slot.
inline constexpr std::size_t batch_run_index_share = 8;

/// Reverse-link groups a thread takes at once: most groups are a push onto
/// a list with room, far cheaper than a shared counter's contended add.
inline constexpr std::size_t batch_groups_taken = 64;

/// A round is doubtful when at least 1/`batch_walk_doubt_share` of the
/// levels its elements searched on a walk apart from the linking metric were
/// searched again: beyond that share the walk costs more than it saves.
/// Rounds carry the doubt of single additions' walks (candidate_walk.hpp),
/// but from round to round, where every thread count sees the same rounds.
inline constexpr std::size_t batch_walk_doubt_share = 2;

/// Levels one thread searched on the walk in a round, and of those the ones
/// searched again on the linking metric.
struct batch_walk_tally_t {
    std::size_t walked = 0;
    std::size_t doubted = 0;
};

/// A neighbour list of a node that existed before the batch, as it was
/// before a round of the batch rewrote it.
struct batch_saved_list_t {
    std::uint32_t slot;
    level_t level;
    std::uint32_t count;
    std::size_t first_cell;
};

/// The beams that a round's searches leave, kept for the pass that adds the
/// round's own members to them: `width` cells for each list, the lists of
/// the element at round position p numbered from `first_list[p]` up by level.
struct batch_beams_t {
    std::vector<candidate_t> cells;
    std::vector<std::uint32_t> sizes;
    std::vector<std::size_t> first_list;
    std::size_t width = 0;
};

/// One thread's scratch for adding round members to a beam, sized once for
/// the largest round and a full beam.
struct batch_member_scratch_t {
    /// The beam and the members met, measured, then ranked together.
    std::vector<candidate_t> pool;
    /// Members met so far for one list.
    std::vector<std::uint32_t> members;
    /// Those members measured, ranked by (distance, slot).
    std::vector<candidate_t> found;
    /// `stamps[p] == stamp` when the member at round position p was met for the current list.
    std::vector<std::uint32_t> stamps;
    std::uint32_t stamp = 0;
};

/// The members of one round: their slots in ascending order and, for every
/// node of the batch, its position among them or `none`.
struct batch_round_t {
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    /// The round's slots, ascending.
    std::uint32_t const* slots = nullptr;
    std::size_t size = 0;
    /// The batch's first slot; `positions[slot - first]` for slots of the batch.
    std::size_t first = 0;
    std::uint32_t const* positions = nullptr;

    /// True when `slot` is a member of the round.
    bool holds(std::uint32_t slot) const noexcept { return slot >= first && positions[slot - first] != none; }
    /// The position of a member among the round's slots.
    std::size_t position(std::uint32_t slot) const noexcept { return positions[slot - first]; }
};

/// Links (target, source) of a round's lists on levels 0 .. `top`, sorted,
/// with where each level's run starts in `level_starts` (one more entry than
/// levels, the last the end).
using batch_pairs_t = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

/// The links a round's searches chose, (target, source) per level, and the
/// members that chose each target. On the base level, where beams are
/// widest, those are chained by target as the links are gathered: the links
/// of a target are `heads[target]` (the round's `stamp` in its high half,
/// the first link + 1 in its low half; stale entries another stamp), then
/// `next` from link to link, 0 ending the chain, and `sources` gives a
/// link's member. The pairs of the base level can then be sorted while the
/// members are looked up. Without `heads`, as for a small batch added to a
/// large graph, whose every slot it would take, every level is sorted first
/// and looked up by bisection.
struct batch_chosen_t {
    batch_pairs_t pairs;
    std::vector<std::size_t> level_starts;
    std::vector<std::uint64_t> heads;
    std::vector<std::uint32_t> sources;
    std::vector<std::uint32_t> next;
    std::uint32_t stamp = 0;

    bool chained() const noexcept { return !heads.empty(); }

    /// Chains the base level's pairs by target for a new round; throws
    /// without memory.
    void chain_base_level() {
        if (!chained())
            return;
        if (++stamp == 0) {
            std::fill(heads.begin(), heads.end(), 0);
            stamp = 1;
        }
        std::size_t const links = level_starts[1] - level_starts[0];
        sources.resize(links);
        next.resize(links);
        std::uint64_t const high = std::uint64_t(stamp) << 32;
        for (std::size_t link = 0; link != links; ++link) {
            std::pair<std::uint32_t, std::uint32_t> const pair = pairs[level_starts[0] + link];
            std::uint64_t const head = heads[pair.first];
            sources[link] = pair.second;
            next[link] = (head >> 32) == stamp ? static_cast<std::uint32_t>(head) : 0u;
            heads[pair.first] = high | (link + 1);
        }
    }
    /// Sorts the pairs of `level`.
    void sort_level(std::size_t level) noexcept {
        std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(level_starts[level]),
                  pairs.begin() + static_cast<std::ptrdiff_t>(level_starts[level + 1]));
    }
    /// Calls `visit(member)` for every member that chose `target` on `level`,
    /// in no particular order.
    template <typename visit_at>
    void for_each_source(std::uint32_t target, std::size_t level, visit_at&& visit) const noexcept {
        if (level == 0 && chained()) {
            std::uint64_t const head = heads[target];
            if ((head >> 32) != stamp)
                return;
            for (std::uint32_t link = static_cast<std::uint32_t>(head); link != 0; link = next[link - 1])
                visit(sources[link - 1]);
            return;
        }
        auto const level_end = pairs.begin() + static_cast<std::ptrdiff_t>(level_starts[level + 1]);
        auto pair = std::lower_bound(pairs.begin() + static_cast<std::ptrdiff_t>(level_starts[level]), level_end,
                                     std::make_pair(target, std::uint32_t(0)));
        for (; pair != level_end && pair->first == target; ++pair)
            visit(pair->second);
    }
};

} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename round_at, typename stop_at, typename walk_at>
error_t index_gt<dynamic_allocator_at, tape_allocator_at>::add_batch(key_t const* keys, std::size_t count,
                                                                      metric_at&& metric, std::size_t expansion,
                                                                      std::size_t threads, round_at&& on_round,
                                                                      stop_at&& stop, walk_at const& walk) noexcept {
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
            neighbours_ref_t const list = neighbours(node_at(old.slot), old.level);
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
    std::size_t const width = expansion;
    std::size_t const widest_round = (std::min)(count, round_cap);
    // Per level: the pairs (target, source) of one round, first as the
    // searches chose them, then as the round's lists end up.
    detail::batch_chosen_t chosen;
    detail::batch_pairs_t pairs;
    std::vector<std::size_t> pair_levels;
    std::vector<std::size_t> group_starts;
    std::vector<level_t> group_levels;
    detail::batch_beams_t beams;
    beams.width = width;
    std::vector<detail::batch_member_scratch_t> scratch;
    std::vector<detail::batch_walk_tally_t> tallies;
    constexpr bool apart = !std::is_same_v<walk_at, detail::linking_walk_t>;
    std::uint32_t walk_doubt = 0;
    /// Each thread's pool for choosing again a full list that gains links.
    std::vector<std::vector<candidate_t>> link_pools;
    std::atomic<char const*> failure{nullptr};
    auto const fail = [&](char const* message) noexcept {
        char const* expected = nullptr;
        failure.compare_exchange_strong(expected, message);
    };

    // The batch is linked in an order of its own, a fixed shuffle of its
    // slots: rows that come sorted, a cluster after another, would fill
    // whole rounds with one cluster, whose points the searches of the round
    // cannot meet.
    std::vector<slot_t> linking, round_slots, order;
    std::vector<std::uint32_t> positions;
    /// For the round's members by position, 1 when the member pass chose their lists again.
    std::vector<std::uint8_t> relisted;
    detail::round_workers_t workers(threads);
    detail::batch_profiler_t const profiler(workers.size(), count);
    // Runs one phase on every worker; the first failure in it, once the
    // batch is rolled back, or null.
    auto const run_or_roll_back = [&](batch_profile_t::phase_t kind, std::size_t items,
                                      auto const& item) noexcept -> char const* {
        profiler.run(workers, kind, items, item);
        char const* const message = failure.load();
        if (message)
            roll_back();
        return message;
    };
    try {
        linking.resize(count);
        std::vector<std::pair<std::uint64_t, slot_t>> shuffled(count);
        // Drawn apart from the levels, which mix the slot itself.
        for (std::size_t i = 0; i != count; ++i)
            shuffled[i] = {detail::mix_bits(~static_cast<std::uint64_t>(first + i)), static_cast<slot_t>(first + i)};
        std::sort(shuffled.begin(), shuffled.end());
        for (std::size_t i = 0; i != count; ++i)
            linking[i] = shuffled[i].second;
        positions.assign(count, detail::batch_round_t::none);
        if (total / detail::batch_run_index_share <= count)
            chosen.heads.assign(total, 0);
        round_slots.reserve(widest_round);
        // The round's elements in the order the threads take them: the higher
        // an element's level, the more levels it searches, so those go first
        // and the searches that end a round are short ones.
        order.reserve(widest_round);
        beams.first_list.reserve(widest_round);
        scratch.resize(workers.size());
        tallies.resize(workers.size());
        link_pools.resize(workers.size());
        for (detail::batch_member_scratch_t& own : scratch) {
            own.pool.resize(width + widest_round);
            own.members.resize(widest_round);
            own.found.resize(widest_round);
            own.stamps.assign(widest_round, 0);
        }
    } catch (...) {
        roll_back();
        return error_t(out_of_memory_message);
    }
    // Nodes of the batch are met only through lists that link them, and a
    // list links only nodes of finished rounds, so the walks may take every
    // slot of the batch as published from the start.
    node_count_.store(total, std::memory_order_release);

    // The links of the round's lists on levels 0 .. `top`, sorted per level.
    auto const collect_links = [&](level_t top, detail::batch_pairs_t& into, std::vector<std::size_t>& level_starts,
                                   bool sort_base) {
        into.clear();
        level_starts.clear();
        for (level_t level = 0; level <= top; ++level) {
            std::size_t const level_begin = into.size();
            level_starts.push_back(level_begin);
            for (slot_t const slot : round_slots) {
                node_t const node = node_at(slot);
                if (node.level() < level)
                    continue;
                neighbours_ref_t const list = neighbours(node, level);
                for (std::uint32_t i = 0; i != list.size(); ++i)
                    into.emplace_back(list[i], slot);
            }
            if (level != 0 || sort_base)
                std::sort(into.begin() + level_begin, into.end());
        }
        level_starts.push_back(into.size());
    };

    // The round's lists after the member pass, on levels 0 .. `top`, sorted
    // per level: the links chosen by the searches, where those of members
    // that chose again are replaced by their new ones.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> replaced;
    auto const relink_chosen = [&](level_t top) {
        pairs.clear();
        pair_levels.clear();
        bool const any = std::find(relisted.begin(), relisted.end(), 1) != relisted.end();
        for (level_t level = 0; level <= top; ++level) {
            pair_levels.push_back(pairs.size());
            auto const from = chosen.pairs.begin() + static_cast<std::ptrdiff_t>(chosen.level_starts[level]);
            auto const to = chosen.pairs.begin() + static_cast<std::ptrdiff_t>(chosen.level_starts[level + 1]);
            if (!any) {
                pairs.insert(pairs.end(), from, to);
                continue;
            }
            replaced.clear();
            for (std::size_t i = 0; i != round_slots.size(); ++i) {
                node_t const node = node_at(round_slots[i]);
                if (!relisted[i] || node.level() < level)
                    continue;
                neighbours_ref_t const list = neighbours(node, level);
                for (std::uint32_t j = 0; j != list.size(); ++j)
                    replaced.emplace_back(list[j], round_slots[i]);
            }
            std::sort(replaced.begin(), replaced.end());
            auto kept = from;
            auto fresh = replaced.begin();
            while (kept != to || fresh != replaced.end()) {
                if (kept != to && relisted[positions[kept->second - first]]) {
                    ++kept;
                    continue;
                }
                if (fresh == replaced.end() || (kept != to && *kept < *fresh))
                    pairs.push_back(*kept++);
                else
                    pairs.push_back(*fresh++);
            }
        }
        pair_levels.push_back(pairs.size());
    };

    std::size_t done = 0;
    while (done != count) {
        std::size_t const present = first + done;
        std::size_t const share = (std::max)(detail::batch_round_floor, present / detail::batch_round_growth);
        std::size_t const round =
            (std::min)({count - done, (std::max)(std::size_t(1), done), round_cap, share});
        entry_point_t const entry = entry_point();

        round_slots.assign(linking.begin() + done, linking.begin() + done + round);
        std::sort(round_slots.begin(), round_slots.end());
        detail::batch_round_t const members{round_slots.data(), round, first, positions.data()};
        order.clear();
        beams.first_list.clear();
        std::size_t lists = 0;
        for (std::size_t i = 0; i != round; ++i) {
            slot_t const slot = round_slots[i];
            positions[slot - first] = static_cast<std::uint32_t>(i);
            order.push_back(slot);
            beams.first_list.push_back(lists);
            if (entry.top_level >= 0)
                lists += static_cast<std::size_t>((std::min)(node_at(slot).level(), entry.top_level)) + 1;
        }
        try {
            if (beams.sizes.size() < lists)
                beams.sizes.resize(lists);
            if (beams.cells.size() < lists * width)
                beams.cells.resize(lists * width);
        } catch (...) {
            roll_back();
            return error_t(out_of_memory_message);
        }
        std::sort(order.begin(), order.end(), [&](slot_t a, slot_t b) noexcept {
            level_t const level_a = node_at(a).level(), level_b = node_at(b).level();
            return level_a != level_b ? level_a > level_b : a < b;
        });

        // Search: each element alone against the frozen graph, its beams
        // kept and its own lists written into its own record.
        bool const walking = apart && walk_doubt < detail::walk_doubt_skip;
        std::fill(tallies.begin(), tallies.end(), detail::batch_walk_tally_t{});
        auto const search = [&](std::size_t thread, std::size_t taken) noexcept {
            if (failure.load(std::memory_order_relaxed))
                return;
            if (stop()) {
                fail(detail::batch_stopped_message);
                return;
            }
            context_t* const context = prepare_batch_context_(thread, expansion);
            slot_t const slot = order[taken];
            if (!context || !link_batch_element_(slot, entry, expansion, beams, members.position(slot), metric, walk,
                                                 walking, tallies[thread], *context))
                fail(out_of_memory_message);
        };
        if (char const* message = run_or_roll_back(batch_profile_t::search_k, round, search))
            return error_t(message);
        if (apart) {
            detail::batch_walk_tally_t sum;
            for (detail::batch_walk_tally_t const& tally : tallies) {
                sum.walked += tally.walked;
                sum.doubted += tally.doubted;
            }
            profiler.count_walk(sum.walked, sum.doubted);
            if (!walking)
                --walk_doubt;
            else if (sum.doubted * detail::batch_walk_doubt_share >= sum.walked && sum.walked != 0)
                walk_doubt = (std::min)(walk_doubt + detail::walk_doubt_step, detail::walk_doubt_limit);
            else if (walk_doubt != 0)
                --walk_doubt;
        }

        // Members: each element's beams gain the members of its round that
        // chose a node the beam holds, and its lists are chosen again. The
        // base level's links are looked up through their chains meanwhile,
        // and sorted by the phase's first item for the reverse links.
        bool const widening = round > 1 && entry.top_level >= 0;
        bool const sort_aside = widening && chosen.chained();
        try {
            collect_links(entry.top_level, chosen.pairs, chosen.level_starts, !sort_aside);
            if (sort_aside)
                chosen.chain_base_level();
            relisted.assign(round, 0);
        } catch (...) {
            roll_back();
            return error_t(out_of_memory_message);
        }
        if (widening) {
            std::size_t const first_member = sort_aside ? 1 : 0;
            auto const widen = [&](std::size_t thread, std::size_t taken) noexcept {
                if (taken < first_member) {
                    chosen.sort_level(0);
                    return;
                }
                slot_t const slot = order[taken - first_member];
                relisted[members.position(slot)] =
                    add_round_members_(slot, members, entry, beams, chosen, metric, contexts_[thread], scratch[thread]);
            };
            profiler.run(workers, batch_profile_t::members_k, round + first_member, widen);
        }

        // Links: above the old top the round's nodes only meet each other;
        // on every other level each new list sends its reverse links.
        level_t round_top = entry.top_level;
        slot_t round_entry = entry.slot;
        for (slot_t const slot : round_slots) {
            level_t const level = node_at(slot).level();
            if (level > round_top) {
                round_top = level;
                round_entry = slot;
            }
        }
        if (!link_above_top_(members, entry.top_level, round_top, metric, contexts_[0])) {
            roll_back();
            return error_t(out_of_memory_message);
        }
        // All levels of the round in one pass: groups of (level, target)
        // touch disjoint lists, so one wait ends the whole round.
        level_t const linked_top = (std::min)(round_top, entry.top_level);
        try {
            relink_chosen(linked_top);
            group_starts.clear();
            group_levels.clear();
            for (level_t level = 0; level <= linked_top; ++level)
                for (std::size_t i = pair_levels[level]; i != pair_levels[level + 1]; ++i)
                    if (i == pair_levels[level] || pairs[i].first != pairs[i - 1].first) {
                        group_starts.push_back(i);
                        group_levels.push_back(level);
                        // Lists of nodes older than the batch are kept before
                        // they are first rewritten, to be put back if it fails.
                        std::uint32_t const target = pairs[i].first;
                        if (target >= first)
                            continue;
                        neighbours_ref_t const list = neighbours(node_at(target), level);
                        std::uint32_t const listed = list.size();
                        saved.push_back({target, level, listed, saved_cells.size()});
                        for (std::uint32_t j = 0; j != listed; ++j)
                            saved_cells.push_back(list[j]);
                    }
            group_starts.push_back(pairs.size());
        } catch (...) {
            roll_back();
            return error_t(out_of_memory_message);
        }
        std::size_t const groups = group_levels.size();
        auto const apply = [&](std::size_t thread, std::size_t block) noexcept {
            if (failure.load(std::memory_order_relaxed))
                return;
            std::size_t const from = block * detail::batch_groups_taken;
            std::size_t const to = (std::min)(groups, from + detail::batch_groups_taken);
            for (std::size_t g = from; g != to; ++g)
                if (!apply_reverse_links_(pairs.data() + group_starts[g], group_starts[g + 1] - group_starts[g],
                                          group_levels[g], metric, contexts_[thread], link_pools[thread])) {
                    fail(out_of_memory_message);
                    return;
                }
        };
        std::size_t const blocks = (groups + detail::batch_groups_taken - 1) / detail::batch_groups_taken;
        if (char const* message = run_or_roll_back(batch_profile_t::links_k, blocks, apply))
            return error_t(message);

        for (slot_t const slot : round_slots)
            positions[slot - first] = detail::batch_round_t::none;
        if (round_top > entry.top_level) {
            std::lock_guard<std::mutex> lock(level_mutex_);
            publish_entry_point_(round_top, round_entry);
        }
        done += round;
        profiler.count_round();
        if (!on_round(done)) {
            roll_back();
            return error_t(detail::batch_stopped_message);
        }
    }
    // Without the memory for its walks the graph stays as the rounds left it.
    profiler.alone(batch_profile_t::repair_k,
                   [&]() noexcept { return link_unreached_(metric) && connect_levels_(metric); });
    anchor_lists_();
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
/// frozen graph's top, walking only nodes of earlier rounds without locks,
/// and keeps each level's beam in `beams` for the element at round
/// `position`.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at, typename walk_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::link_batch_element_(slot_t slot, entry_point_t entry,
                                                                           std::size_t expansion,
                                                                           detail::batch_beams_t& beams,
                                                                           std::size_t position, metric_at& metric,
                                                                           walk_at const& walk, bool walking,
                                                                           detail::batch_walk_tally_t& tally,
                                                                           context_t& context) noexcept {
    if (entry.top_level < 0)
        return true;
    constexpr bool apart = !std::is_same_v<walk_at, detail::linking_walk_t>;
    walking = apart && walking;
    node_t const node = node_at(slot);
    level_t const level = node.level();
    constexpr detail::list_reading_t unlocked = detail::list_reading_t::unlocked;
    auto const descend = [&](auto& by) noexcept {
        return descend_greedy_(slot, entry.slot, entry.top_level, level, unlocked, by, context);
    };
    auto const search = [&](candidate_t start, level_t l, auto& by) noexcept {
        return search_for_links_(slot, start, slot, l, expansion, unlocked, by, context);
    };
    candidate_t closest = [&]() noexcept {
        if constexpr (apart)
            return walking ? descend(walk) : descend(metric);
        else
            return descend(metric);
    }();
    for (level_t l = (std::min)(level, entry.top_level); l >= 0; --l) {
        // Nodes of the running round are beyond the published count and never met.
        bool searched = false;
        if constexpr (apart) {
            if (walking && search(closest, l, walk)) {
                // Where the walk could not tell the nearest apart, the level is
                // searched again on the linking metric from the closest it found.
                ++tally.walked;
                searched = rank_candidates_(slot, metric, context);
                if (!searched) {
                    ++tally.doubted;
                    searched = search(context.best[0], l, metric);
                }
            } else if (!walking) {
                searched = search(closest, l, metric);
            }
        } else {
            searched = search(closest, l, metric);
        }
        if (!searched)
            return false;
        sorted_buffer_gt<candidate_t>& best = context.best;
        std::size_t const list = beams.first_list[position] + static_cast<std::size_t>(l);
        std::size_t const kept = (std::min)(best.size(), beams.width);
        std::copy(best.data(), best.data() + kept, beams.cells.data() + list * beams.width);
        beams.sizes[list] = static_cast<std::uint32_t>(kept);
        std::size_t const selected = select_diverse_(best.data(), best.size(), config_.connectivity, metric,
                                                     context, context.link_refine_steps);
        neighbours_ref_t const own = neighbours(node, l);
        for (std::size_t i = 0; i != selected; ++i)
            own.push_back(best[i].slot);
        if (selected == 0)
            continue;
        closest = best[0];
        // The next level's walk starts from the closest link with the walk's
        // own distance to it.
        if constexpr (apart)
            if (walking) {
                measure_slots(walk, slot, &closest.slot, 1, &closest.distance);
                ++context.distances_computed;
            }
    }
    return true;
}

/// Adds to each kept beam of the round's element at `slot` the other
/// `members` of the round that chose one of the beam's nodes on that level
/// (`chosen`), measured from `slot`, and
/// chooses its own list again from both, ranked by distance (the beam's
/// order kept, a beam node first among equal distances, members by slot),
/// when a member is closer than every node the search found: as in a round
/// that brings the first points of a region the graph does not cover yet.
/// Elsewhere members rank among the nodes found, and later rounds meet them.
/// True when it chose a list again.
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::add_round_members_(
    slot_t slot, detail::batch_round_t const& members, entry_point_t entry, detail::batch_beams_t const& beams,
    detail::batch_chosen_t const& chosen, metric_at& metric, context_t& context,
    detail::batch_member_scratch_t& scratch) noexcept {
    node_t const node = node_at(slot);
    std::size_t const position = members.position(slot);
    std::size_t const capacity = config_.connectivity;
    float distances[detail::measure_batch_slots];
    bool relisted = false;
    for (level_t l = (std::min)(node.level(), entry.top_level); l >= 0; --l) {
        std::size_t const list = beams.first_list[position] + static_cast<std::size_t>(l);
        candidate_t const* const beam = beams.cells.data() + list * beams.width;
        std::size_t const beamed = beams.sizes[list];
        if (++scratch.stamp == 0) {
            std::fill(scratch.stamps.begin(), scratch.stamps.end(), 0u);
            scratch.stamp = 1;
        }
        // Met in any order: they are ranked by (distance, slot) below.
        std::size_t met = 0;
        for (std::size_t i = 0; i != beamed; ++i)
            chosen.for_each_source(beam[i].slot, static_cast<std::size_t>(l), [&](std::uint32_t member) noexcept {
                std::size_t const at = members.position(member);
                if (member == slot || scratch.stamps[at] == scratch.stamp)
                    return;
                scratch.stamps[at] = scratch.stamp;
                scratch.members[met++] = member;
            });
        if (met == 0)
            continue;

        candidate_t* const found = scratch.found.data();
        for (std::size_t i = 0; i != met;) {
            std::size_t const run = (std::min)(met - i, detail::measure_batch_slots);
            measure_slots(metric, slot, scratch.members.data() + i, run, distances);
            context.distances_computed += run;
            for (std::size_t j = 0; j != run; ++j)
                found[i + j] = {distances[j], scratch.members[i + j]};
            i += run;
        }
        std::sort(found, found + met, detail::candidate_slot_less_t{});
        if (beamed != 0 && !ranks_before(found[0].distance, beam[0].distance))
            continue;

        candidate_t* const pool = scratch.pool.data();
        std::size_t const ranked = (std::min)(beamed + met, beams.width);
        for (std::size_t filled = 0, from_beam = 0, from_found = 0; filled != ranked; ++filled) {
            bool const take_found = from_beam == beamed ||
                                    (from_found != met && ranks_before(found[from_found].distance,
                                                                       beam[from_beam].distance));
            pool[filled] = take_found ? found[from_found++] : beam[from_beam++];
        }
        std::size_t const selected =
            select_diverse_(pool, ranked, capacity, metric, context, context.link_refine_steps);
        neighbours_ref_t const own = neighbours(node, l);
        own.clear();
        relisted = true;
        bool reaches_back = false;
        for (std::size_t i = 0; i != selected; ++i) {
            own.push_back(pool[i].slot);
            reaches_back = reaches_back || !members.holds(pool[i].slot);
        }
        // Members that all chose far nodes, as when their searches stopped in
        // another cluster, would otherwise keep only each other and link to
        // no earlier node, which then has no link to give back to them.
        if (!reaches_back && beamed != 0) {
            if (own.size() == capacity)
                own.set_size(own.size() - 1);
            own.push_back(beam[0].slot);
        }
    }
    return relisted;
}

/// Links the round's `members` among themselves on the levels
/// above `old_top` up to `round_top`, where no earlier node lives: each
/// chooses from all the others of its level, ranked by (distance, slot).
template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename metric_at>
bool index_gt<dynamic_allocator_at, tape_allocator_at>::link_above_top_(detail::batch_round_t const& round,
                                                                       level_t old_top, level_t round_top,
                                                                       metric_at& metric, context_t& context) noexcept {
    std::vector<slot_t> members;
    std::vector<candidate_t> pool;
    for (level_t level = round_top; level > old_top; --level) {
        try {
            members.clear();
            for (std::size_t i = 0; i != round.size; ++i)
                if (node_at(round.slots[i]).level() >= level)
                    members.push_back(round.slots[i]);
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
            neighbours_ref_t const list = neighbours(node_at(owner), level);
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
    neighbours_ref_t const list = neighbours(node_at(target), level);
    std::size_t const listed = (std::min<std::size_t>)(list.size(), capacity);
    // A member of the round may already list a source that also chose it.
    try {
        pool.resize(listed + count);
    } catch (...) {
        return false;
    }
    std::size_t sources = 0;
    for (std::size_t i = 0; i != count; ++i) {
        std::uint32_t const source = pairs[i].second;
        bool present = false;
        for (std::size_t j = 0; j != listed && !present; ++j)
            present = list[j] == source;
        if (!present)
            pool[sources++].slot = source;
    }
    // As single additions in slot order would: sources take the free cells
    // first, and only those left over contest the full list.
    std::size_t const appended = (std::min)(capacity - listed, sources);
    for (std::size_t i = 0; i != appended; ++i)
        list.push_back(pool[i].slot);
    if (appended == sources)
        return true;
    slot_t members[detail::measure_batch_slots];
    float distances[detail::measure_batch_slots];
    std::size_t const full = listed + appended, contesting = sources - appended;
    std::size_t const pooled = full + contesting;
    // The contesting sources move behind the list's members in the pool.
    for (std::size_t i = contesting; i != 0; --i)
        pool[full + i - 1].slot = pool[appended + i - 1].slot;
    for (std::size_t i = 0; i != pooled;) {
        std::size_t const run = (std::min)(pooled - i, detail::measure_batch_slots);
        for (std::size_t j = 0; j != run; ++j)
            members[j] = i + j < full ? list[i + j] : pool[i + j].slot;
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
