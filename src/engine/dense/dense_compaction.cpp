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

namespace {

/// The caller's stop, remembering that it answered nonzero: the graph's own
/// message for a stopped batch is not the compaction's.
struct stop_watch_t {
    int (*stop)(void*) = nullptr;
    void* state = nullptr;
    std::atomic<bool> stopped{false};

    static int ask(void* watch_state) noexcept {
        stop_watch_t& watch = *static_cast<stop_watch_t*>(watch_state);
        if (watch.stop(watch.state))
            watch.stopped.store(true);
        return watch.stopped.load();
    }
};

/// The conversion from the stored kind into itself, which copies the bytes.
cast_routine_t stored_kind_cast(casts_punned_t const& casts, scalar_kind_t kind) noexcept {
    switch (kind) {
    case scalar_kind_t::b1x8_k: return casts.from_b1x8;
    case scalar_kind_t::bf16_k: return casts.from_bf16;
    case scalar_kind_t::f64_k: return casts.from_f64;
    case scalar_kind_t::f32_k: return casts.from_f32;
    case scalar_kind_t::f16_k: return casts.from_f16;
    case scalar_kind_t::i8_k: return casts.from_i8;
    default: return nullptr;
    }
}

} // namespace

compaction_result_t index_dense_t::compact(std::size_t threads, int (*stop)(void*), void* stop_state) noexcept {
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
    owned_array_gt<slot_t> live;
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
    index_dense_t& fresh = made.index;
    // Expansions are kept as stored, zeros included.
    fresh.dense_config_ = dense_config_;
    // The batch below trains the fresh codes on the live entries alone.
    if (walk_.active() && !fresh.walk_.activate(vector_metric_, scalar_casts_.to_f32)) {
        result.error = out_of_memory_message;
        return result;
    }
    fresh.walk_.change_rerank_depth(walk_.rerank_depth());
    fresh.build_codes_.change_enabled(build_codes_.enabled());
    if (walk_.active())
        fresh.build_codes_.release();

    std::size_t const workers = (std::max)(std::size_t(1), (std::min)(threads, live_count));
    index_limits_t const kept = graph_->limits();
    // With key lookups the capacity is the key table's, which is granted
    // again for as many entries as it holds.
    std::size_t const old_capacity = graph_->capacity();
    std::size_t const wanted =
        dense_config_.key_lookups_enabled ? key_index_t::entries_for(old_capacity) : old_capacity;
    index_limits_t const building{(std::max)(wanted, live_count), (std::max)(kept.threads_add, workers),
                                  (std::max)(kept.threads_search, workers)};
    if (!fresh.try_reserve(building)) {
        result.error = out_of_memory_message;
        return result;
    }

    // One batch in slot order: the rebuild is the same on any thread count,
    // and equals a fresh batch of the live entries.
    owned_array_gt<key_t> keys;
    owned_array_gt<std::byte const*> rows;
    if (!keys.allocate(live_count) || !rows.allocate(live_count)) {
        result.error = out_of_memory_message;
        return result;
    }
    for (std::size_t i = 0; i != live_count; ++i) {
        keys[i] = graph_->node_at(live[i]).key();
        rows[i] = vectors_.vector_at(live[i]);
    }
    stop_watch_t watch{stop, stop_state};
    error_t built;
    if (live_count != 0)
        built = fresh.add_batch_(keys.data(), batch_rows_t{nullptr, 0, rows.data()}, live_count,
                                 stored_kind_cast(scalar_casts_, scalar_kind()), workers, batch_rounds_t{},
                                 stop ? &stop_watch_t::ask : nullptr, &watch);
    if (built) {
        char const* const message = built.release();
        result.error = watch.stopped.load() ? detail::stopped_compact_message : message;
        return result;
    }

    result.dropped_count = nodes - live_count;
    *this = std::move(fresh);
    return result;
}

} // namespace ostra::quorvex
