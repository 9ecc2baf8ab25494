#include "engine/dense/index_dense.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "engine/memory/aligned_allocator.hpp"

// Making, reserving, emptying, moving, destroying and counting a dense index.

namespace ostra::quorvex {

namespace {
using byte_allocator_t = aligned_allocator_gt<std::byte, 64>;
} // namespace

index_dense_t::state_result_t index_dense_t::make(metric_punned_t metric, index_dense_config_t config,
                                                  key_t removed_key) noexcept {
    state_result_t result;
    result.index.removed_key_ = removed_key;
    if (!metric.usable() && metric.metric_kind() != metric_kind_t::unknown_k) {
        result.error = "Metric won't be initialized!";
        return result;
    }
    // Every later size (scratch slices, copies, the saved matrix) derives
    // from this one, so a wrapped product would make them all too small.
    std::size_t vector_bytes = 0;
    if (!checked_bytes_per_vector(metric.dimensions(), static_cast<std::uint8_t>(metric.scalar_kind()),
                                  vector_bytes) ||
        vector_bytes > std::numeric_limits<std::uint32_t>::max()) {
        result.error = detail::dimensions_message;
        return result;
    }
    graph_config_t graph_config{config.connectivity, config.base_connectivity};
    if (error_t error = complete_graph_config(graph_config)) {
        result.error = error.release();
        return result;
    }
    config.connectivity = graph_config.connectivity;
    config.base_connectivity = graph_config.base_connectivity;
    if (config.expansion_add == 0)
        config.expansion_add = 128;
    if (config.expansion_search == 0)
        config.expansion_search = 64;

    graph_t* graph = aligned_allocator_gt<graph_t, 64>{}.allocate(1);
    if (!graph) {
        result.error = "Failed to allocate memory for the index!";
        return result;
    }
    new (graph) graph_t(graph_config);

    index_dense_t& index = result.index;
    index.dense_config_ = config;
    index.graph_ = graph;
    if (metric.usable()) {
        index.scalar_casts_ = casts_punned_t::make(metric.scalar_kind());
        index.vector_metric_ = metric;
        index.extras_ = vector_extras_t::for_metric(metric);
        index.vectors_.shape(metric.bytes_per_vector(), index.extras_.bytes);
    }
    return result;
}

bool index_dense_t::try_reserve(index_limits_t limits) noexcept { return try_reserve_(limits, false); }

bool index_dense_t::try_reserve_exact(index_limits_t limits) noexcept { return try_reserve_(limits, true); }

bool index_dense_t::try_reserve_(index_limits_t limits, bool exact) noexcept {
    std::size_t positions = limits.capacity;
    if (dense_config_.key_lookups_enabled && !keys_.reserve(limits.capacity, positions))
        return false;
    if (!exact)
        limits.capacity = positions;
    if (!vectors_.reserve(limits.capacity))
        return false;
    if (!walk_.reserve(limits.capacity, limits.threads()))
        return false;

    std::size_t const threads = limits.threads();
    if (!thread_ids_.reserve(threads) || !keys_.reserve_linking(threads))
        return false;
    std::size_t const slice = bytes_per_vector();
    if (slice && threads > std::numeric_limits<std::size_t>::max() / slice)
        return false;
    // At least one byte, so that an empty area still has an address.
    std::size_t const scratch_bytes = (std::max)(threads * slice, std::size_t(1));
    std::byte* scratch = byte_allocator_t{}.allocate(scratch_bytes);
    if (!scratch)
        return false;
    if (graph_ && !graph_->try_reserve(limits)) {
        byte_allocator_t{}.deallocate(scratch, scratch_bytes);
        return false;
    }
    byte_allocator_t{}.deallocate(cast_scratch_, cast_scratch_bytes_);
    cast_scratch_ = scratch;
    cast_scratch_bytes_ = scratch_bytes;
    // Only now that nothing can fail any more do the new ids replace the old.
    thread_ids_.reset_to(threads);
    return true;
}

void index_dense_t::reset() noexcept {
    // The graph takes its level lock, which additions hold while they take
    // the key table's: it goes first, outside the dense locks.
    if (graph_)
        graph_->reset();
    keys_.clear();
    vectors_.reset();
    walk_.clear();
    thread_ids_.release();
    removed_keys_written_.store(false);
    viewed_ = viewed_stream_t{};
}

void index_dense_t::clear() noexcept {
    // The graph takes its level lock, which additions hold while they take
    // the key table's: it goes first, outside the dense locks.
    if (graph_)
        graph_->clear();
    keys_.clear();
    vectors_.clear();
    walk_.clear();
    removed_keys_written_.store(false);
}

void index_dense_t::destroy_() noexcept {
    if (graph_) {
        graph_->~graph_t();
        aligned_allocator_gt<graph_t, 64>{}.deallocate(graph_, 1);
        graph_ = nullptr;
    }
    keys_.release();
    thread_ids_.release();
    vectors_.reset();
    byte_allocator_t{}.deallocate(cast_scratch_, cast_scratch_bytes_);
    cast_scratch_ = nullptr;
    cast_scratch_bytes_ = 0;
}

void index_dense_t::take_(index_dense_t& other) noexcept {
    dense_config_ = other.dense_config_;
    graph_ = std::exchange(other.graph_, nullptr);
    cast_scratch_ = std::exchange(other.cast_scratch_, nullptr);
    cast_scratch_bytes_ = std::exchange(other.cast_scratch_bytes_, 0);
    scalar_casts_ = std::exchange(other.scalar_casts_, casts_punned_t{});
    vector_metric_ = std::exchange(other.vector_metric_, metric_punned_t{});
    vectors_ = std::move(other.vectors_);
    extras_ = std::exchange(other.extras_, vector_extras_t{});
    walk_ = std::move(other.walk_);
    keys_ = std::move(other.keys_);
    thread_ids_ = std::move(other.thread_ids_);
    removed_key_ = other.removed_key_;
    removed_keys_written_.store(other.removed_keys_written_.load());
    viewed_ = std::exchange(other.viewed_, viewed_stream_t{});
}

std::size_t index_dense_t::size() const noexcept {
    if (!graph_)
        return 0;
    return graph_->size() - keys_.free_count();
}

std::size_t index_dense_t::removed_count() const noexcept {
    if (!graph_)
        return 0;
    return keys_.free_count();
}

std::size_t index_dense_t::memory_usage() const noexcept {
    if (!graph_)
        return 0;
    std::size_t bytes = 0;
    if (!graph_->is_immutable())
        for (std::size_t slot = 0; slot != graph_->size(); ++slot)
            bytes += graph_->node_bytes(graph_->node_at(slot).level());
    index_limits_t const granted = graph_->limits();
    bytes += sizeof(context_t) * granted.threads();
    bytes += sizeof(std::byte*) * granted.capacity;
    bytes += graph_->anchor_bytes();
    auto const& nodes = graph_->node_arena();
    bytes += nodes.wasted_bytes();
    if (nodes.newest_page())
        bytes += nodes.page_capacity() - nodes.page_used();
    bytes += vectors_.arena_bytes();
    bytes += vectors_.side_extras_bytes();
    bytes += walk_.memory_usage();
    return bytes;
}

void index_dense_t::change_metric(metric_punned_t const& metric) noexcept {
    vector_metric_ = metric;
    scalar_casts_ = casts_punned_t::make(metric.scalar_kind());
    // Blocks already made have room for the extras they were made with, and
    // those extras depend on the scalar kind alone, which stays: they are
    // kept. An index that holds no vector yet takes the new metric's.
    if (!graph_ || graph_->size() == 0)
        extras_ = vector_extras_t::for_metric(metric);
    vectors_.shape(metric.bytes_per_vector(), extras_.bytes);
    adapt_walk_();
}

void index_dense_t::fill_all_extras_() noexcept {
    if (extras_.bytes == 0)
        return;
    // A view's vectors are the file's: summing them all here would read the
    // whole file at opening, so they are summed when first measured.
    bool const lazily = vectors_.side_extras_bytes() != 0;
    for (std::size_t slot = 0; slot != vectors_.slot_count(); ++slot)
        if (std::byte const* vector = vectors_.vector_at(static_cast<slot_t>(slot))) {
            std::byte* const extras = vectors_.extras_at(static_cast<slot_t>(slot));
            if (lazily)
                extras_.forget(extras);
            else
                extras_.fill(vector_metric_, vector, extras);
        }
}

bool index_dense_t::reindex_keys_() noexcept {
    removed_keys_written_.store(false);
    if (!graph_)
        return true;
    graph_t const& graph = *graph_;
    std::size_t removed = 0;
    bool const whole = keys_.rebuild(graph.size(), removed_key_, dense_config_.key_lookups_enabled, removed,
                                     [&](std::size_t slot) noexcept { return graph.node_at(slot).key(); });
    removed_keys_written_.store(whole && removed != 0);
    return whole;
}

} // namespace ostra::quorvex
