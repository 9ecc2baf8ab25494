#pragma once

// Tests reach the private steps of `index_gt` through this header only.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/graph/index.hpp"

namespace ostra::quorvex {

namespace detail {

template <typename index_at> struct index_internals_gt {
    /// `node_make_`: a new zeroed record, not stored anywhere.
    static node_t node_make(index_at& index, std::uint64_t key, level_t level) noexcept {
        return index.node_make_(key, level);
    }

    /// Takes the next slot and stores `node` for it, as an insertion does; false,
    /// with nothing taken, when every slot below the capacity is handed out.
    static bool append_node(index_at& index, node_t node, std::uint32_t& slot) noexcept {
        std::lock_guard<std::mutex> lock(index.level_mutex_);
        std::size_t const taken = index.node_count_.load();
        if (taken >= index.node_capacity_.load())
            return false;
        index.store_node_(taken, node);
        index.node_count_.store(taken + 1, std::memory_order_release);
        slot = static_cast<std::uint32_t>(taken);
        return true;
    }

    /// `lock_node_`.
    static void lock_node(index_at& index, std::size_t slot) noexcept { index.lock_node_(slot); }
    /// `try_lock_node_`.
    static bool try_lock_node(index_at& index, std::size_t slot) noexcept { return index.try_lock_node_(slot); }
    /// `unlock_node_`.
    static void unlock_node(index_at& index, std::size_t slot) noexcept { index.unlock_node_(slot); }
    /// Whether the lock bit of `slot` is set.
    static bool is_node_locked(index_at const& index, std::size_t slot) noexcept {
        return index.node_locks_.is_locked(slot);
    }
    /// Number of lock words.
    static std::size_t lock_words(index_at const& index) noexcept { return index.node_locks_.words(); }

    /// `select_diverse_` over `candidates`, counting into `refine_steps`.
    template <typename metric_at>
    static std::size_t select_diverse(index_at& index, candidate_t* candidates, std::size_t count,
                                      std::size_t capacity, metric_at& metric, context_t& context,
                                      std::uint64_t& refine_steps) noexcept {
        return index.select_diverse_(candidates, count, capacity, metric, context, refine_steps);
    }

    /// `form_links_to_closest_` from the context's `best`.
    template <typename metric_at>
    static span_gt<candidate_t> form_links_to_closest(index_at& index, std::uint32_t slot, level_t level,
                                                      metric_at& metric, context_t& context) noexcept {
        return index.form_links_to_closest_(slot, level, metric, context);
    }

    /// `form_reverse_links_` for the `chosen` neighbours of `slot`.
    template <typename metric_at>
    static void form_reverse_links(index_at& index, std::uint32_t slot, span_gt<candidate_t> chosen, level_t level,
                                   metric_at& metric, context_t& context) noexcept {
        index.form_reverse_links_(slot, chosen, level, metric, context);
    }

    /// Publishes a new entry point under `level_mutex_`, as an insertion does.
    static void publish_entry_point(index_at& index, level_t top_level, std::uint32_t slot) noexcept {
        std::lock_guard<std::mutex> lock(index.level_mutex_);
        index.publish_entry_point_(top_level, slot);
    }
};

} // namespace detail

} // namespace ostra::quorvex
