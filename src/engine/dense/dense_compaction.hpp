#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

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

    std::atomic<std::size_t> next_entry{0};
    std::atomic<char const*> failure{nullptr};
    auto work = [&](std::size_t thread) noexcept {
        while (!failure.load(std::memory_order_relaxed)) {
            if (stop && stop(stop_state)) {
                char const* expected = nullptr;
                failure.compare_exchange_strong(expected, detail::stopped_compact_message);
                return;
            }
            std::size_t const entry = next_entry.fetch_add(1, std::memory_order_relaxed);
            if (entry >= live_count)
                return;
            slot_t const slot = live[entry];
            add_result_t added = fresh.add_stored_(graph_->node_at(slot).key(), vector_at_(slot), thread);
            if (added.error) {
                char const* expected = nullptr;
                failure.compare_exchange_strong(expected, added.error.release());
                return;
            }
        }
    };
    // A thread the platform refuses leaves its share to the others; the
    // calling thread always works, as thread id 0.
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(workers - 1);
        for (std::size_t thread = 1; thread < workers; ++thread)
            helpers.emplace_back(work, thread);
    } catch (...) {
    }
    work(0);
    for (std::thread& helper : helpers)
        helper.join();
    if (char const* message = failure.load()) {
        result.error = message;
        return result;
    }

    result.dropped_count = nodes - live_count;
    *this = std::move(fresh);
    return result;
}

} // namespace ostra::quorvex
