#pragma once

#include <algorithm>
#include <atomic>

#include "engine/dense/index_dense.hpp"

// Compaction: the index rebuilt from its live entries alone, so that removed
// entries stop costing searches the hops through them, and the memory of
// their vectors and nodes is returned.

namespace ostra::quorvex {

namespace detail {
inline constexpr char const immutable_compact_message[] = "Can't compact an immutable index";
inline constexpr char const stopped_compact_message[] = "Compaction was stopped";
} // namespace detail

template <typename key_at, typename slot_at>
add_result_t index_dense_gt<key_at, slot_at>::add_stored_(key_t key, std::byte const* vector,
                                                         std::size_t thread) noexcept {
    switch (scalar_kind()) {
    case scalar_kind_t::b1x8_k: return add(key, reinterpret_cast<b1x8_t const*>(vector), thread);
    case scalar_kind_t::bf16_k: return add(key, reinterpret_cast<bf16_bits_t const*>(vector), thread);
    case scalar_kind_t::f64_k: return add(key, reinterpret_cast<double const*>(vector), thread);
    case scalar_kind_t::f32_k: return add(key, reinterpret_cast<float const*>(vector), thread);
    case scalar_kind_t::f16_k: return add(key, reinterpret_cast<f16_bits_t const*>(vector), thread);
    case scalar_kind_t::i8_k: return add(key, reinterpret_cast<std::int8_t const*>(vector), thread);
    default: {
        add_result_t refused;
        refused.error = unknown_scalar_message;
        return refused;
    }
    }
}

template <typename key_at, typename slot_at>
compaction_result_t index_dense_gt<key_at, slot_at>::compact(std::size_t threads, int (*stop)(void*),
                                                              void* stop_state) noexcept {
    compaction_result_t result;
    if (!graph_)
        return result;
    if (graph_->is_immutable()) {
        result.error = detail::immutable_compact_message;
        return result;
    }

    // The node keys, not the free slots, tell which entries live: a slot the
    // free ring could not take is a removed entry all the same.
    std::size_t const nodes = graph_->size();
    std::size_t live_count = 0;
    for (std::size_t slot = 0; slot != nodes; ++slot)
        live_count += graph_->node_at(slot).key() != removed_key_;
    if (live_count != 0 && !has_metric()) {
        result.error = detail::no_metric_message;
        return result;
    }
    owned_array_gt<slot_t, aligned_allocator_gt<slot_t, 64>> live;
    if (!live.allocate(live_count)) {
        result.error = out_of_memory_message;
        return result;
    }
    for (std::size_t slot = 0, next = 0; slot != nodes; ++slot)
        if (graph_->node_at(slot).key() != removed_key_)
            live[next++] = static_cast<slot_t>(slot);

    state_result_t made = make(vector_metric_, dense_config_, removed_key_);
    if (made.error) {
        result.error = made.error.release();
        return result;
    }
    index_dense_gt& fresh = made.index;
    // Expansions are kept as stored, zeros included.
    fresh.dense_config_ = dense_config_;

    std::size_t const workers = (std::max)(std::size_t(1), (std::min)(threads, live_count));
    index_limits_t const kept = graph_->limits();
    // The key table keeps a third of its positions free, so two thirds of
    // the capacity are asked for to be granted the same capacity again.
    std::size_t const old_capacity = graph_->capacity();
    std::size_t const wanted = dense_config_.key_lookups_enabled ? old_capacity / 3 * 2 + old_capacity % 3 * 2 / 3
                                                                 : old_capacity;
    index_limits_t const building{(std::max)(wanted, live_count), (std::max)(kept.threads_add, workers),
                                  (std::max)(kept.threads_search, workers)};
    if (!fresh.try_reserve(building)) {
        result.error = out_of_memory_message;
        return result;
    }

    owned_array_gt<key_t, aligned_allocator_gt<key_t, 64>> keys;
    if (!keys.allocate(live_count)) {
        result.error = out_of_memory_message;
        return result;
    }
    for (std::size_t i = 0; i != live_count; ++i)
        keys[i] = graph_->node_at(live[i]).key();
    // One batch in slot order: the rebuild is the same on any thread count,
    // and equals a fresh batch of the live entries.
    std::atomic<bool> stopped{false};
    auto on_round = [](std::size_t) noexcept { return true; };
    auto const asked = [&]() noexcept {
        if (stop && stop(stop_state))
            stopped.store(true);
        return stopped.load();
    };
    auto const row = [&](std::size_t i) noexcept { return vector_at_(live[i]); };
    error_t built;
    switch (scalar_kind()) {
    case scalar_kind_t::b1x8_k: built = fresh.template add_batch_rows_<b1x8_t>(keys.data(), live_count, workers, on_round, row, asked); break;
    case scalar_kind_t::bf16_k: built = fresh.template add_batch_rows_<bf16_bits_t>(keys.data(), live_count, workers, on_round, row, asked); break;
    case scalar_kind_t::f64_k: built = fresh.template add_batch_rows_<double>(keys.data(), live_count, workers, on_round, row, asked); break;
    case scalar_kind_t::f32_k: built = fresh.template add_batch_rows_<float>(keys.data(), live_count, workers, on_round, row, asked); break;
    case scalar_kind_t::f16_k: built = fresh.template add_batch_rows_<f16_bits_t>(keys.data(), live_count, workers, on_round, row, asked); break;
    case scalar_kind_t::i8_k: built = fresh.template add_batch_rows_<std::int8_t>(keys.data(), live_count, workers, on_round, row, asked); break;
    default: built = error_t(unknown_scalar_message); break;
    }
    if (built) {
        char const* const message = built.release();
        result.error = stopped.load() ? detail::stopped_compact_message : message;
        return result;
    }

    result.dropped_count = nodes - live_count;
    *this = std::move(fresh);
    return result;
}

} // namespace ostra::quorvex
