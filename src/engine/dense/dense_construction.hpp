/*
 * Sets up an index in two steps: the graph and its settled configuration first, then everything
 * sized by capacity or thread count. Each working thread needs an id below the thread count, which
 * selects its own slice of the cast scratch buffer. Ids wait in a pool guarded by a mutex, and
 * borrowers sleep until one comes back. Where several dense locks are held together, the key
 * table's comes first, then the free slots', then the thread ids'. The size figures rest on
 * removed entries staying in the graph as nodes whose slots sit in the free ring.
 */
#pragma once

#include "engine/dense/index_dense.hpp"

// Making, reserving, emptying, moving and destroying a dense index, and the
// lending of thread ids.

namespace ostra::quorvex {

template <typename key_at, typename slot_at>
typename index_dense_gt<key_at, slot_at>::state_result_t
index_dense_gt<key_at, slot_at>::make(metric_punned_t metric, index_dense_config_t config,
                                      key_t removed_key) noexcept {
    state_result_t result;
    result.index.removed_key_ = removed_key;
    // An unusable metric is accepted when its kind is unknown: the index then gets its graph but
    // keeps default casts and metric.
    if (!metric.usable() && metric.metric_kind() != metric_kind_t::unknown_k) {
        result.error = "Metric won't be initialized!";
        return result;
    }
    // Every later size (scratch slices, copies, the saved matrix) derives
    // from this one, so a wrapped product would make them all too small.
    std::size_t vector_bytes = 0;
    // The limit is 32 bits even where size_t is wider: 2^30 dimensions of four-byte floats make
    // 2^32 bytes, one too many, and are refused.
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
    // Copied back so that the stored configuration matches what the graph was built with,
    // including values completed above.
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
    // The memory comes raw from the aligned allocator, so the graph is constructed in place;
    // destroy_ must undo both steps by hand.
    new (graph) graph_t(graph_config);

    index_dense_gt& index = result.index;
    index.dense_config_ = config;
    index.graph_ = graph;
    if (metric.usable()) {
        index.scalar_casts_ = casts_punned_t::make(metric.scalar_kind());
        index.vector_metric_ = metric;
    }
    return result;
}

// Grows the tables and rebuilds the id pool from scratch, so no id may be on loan meanwhile: it
// would be handed out twice. A failure may leave the key and slot tables larger, but the thread
// count and the scratch buffer stay as they were.
template <typename key_at, typename slot_at>
bool index_dense_gt<key_at, slot_at>::try_reserve(index_limits_t limits) noexcept {
    if (dense_config_.key_lookups_enabled) {
        std::unique_lock<std::shared_mutex> lock(key_table_lock_);
        if (!key_table_.reserve(limits.capacity))
            return false;
        // The key table may grant more than was asked; the slot table and the graph are then sized
        // to the same figure.
        limits.capacity = key_table_.capacity();
    }

    if (limits.capacity > vector_slots_.size()) {
        owned_array_gt<std::byte*, aligned_allocator_gt<std::byte*, 64>> grown;
        if (!grown.allocate(limits.capacity))
            return false;
        if (vector_slots_.size())
            std::memcpy(grown.data(), vector_slots_.data(), vector_slots_.size() * sizeof(std::byte*));
        vector_slots_.swap(grown);
    }

    std::lock_guard<std::mutex> lock(thread_ids_mutex_);
    std::size_t const previous_threads = thread_count_;
    // Refills the pool with the ids of the old thread count, which is still in force until the
    // very end.
    auto restore_ids = [&] {
        thread_ids_.clear();
        for (std::size_t id = 0; id != previous_threads; ++id)
            thread_ids_.push(id);
    };
    std::size_t const threads = limits.threads();
    thread_ids_.clear();
    if (!thread_ids_.reserve(threads) || !reserve_linking_slots_(threads)) {
        restore_ids();
        return false;
    }
    for (std::size_t id = 0; id != threads; ++id)
        thread_ids_.push(id);

    std::size_t const slice = bytes_per_vector();
    // A zero slice is tested first, as it would divide by zero. With slices of 3072 bytes, 8
    // threads need 24576 bytes.
    if (slice && threads > std::numeric_limits<std::size_t>::max() / slice) {
        restore_ids();
        return false;
    }
    // At least one byte, so that an empty area still has an address.
    std::size_t const scratch_bytes = (std::max)(threads * slice, std::size_t(1));
    std::byte* scratch = byte_allocator_t{}.allocate(scratch_bytes);
    if (!scratch) {
        restore_ids();
        return false;
    }
    if (graph_ && !graph_->try_reserve(limits)) {
        byte_allocator_t{}.deallocate(scratch, scratch_bytes);
        restore_ids();
        return false;
    }
    // The old buffer goes only now that nothing can fail any more; every earlier exit leaves it in
    // use.
    byte_allocator_t{}.deallocate(cast_scratch_, cast_scratch_bytes_);
    cast_scratch_ = scratch;
    cast_scratch_bytes_ = scratch_bytes;
    thread_count_ = threads;
    return true;
}

template <typename key_at, typename slot_at> void index_dense_gt<key_at, slot_at>::reset() noexcept {
    // The graph takes its level lock, which additions hold while they take
    // the key table's: it goes first, outside the dense locks.
    if (graph_)
        graph_->reset();
    std::unique_lock<std::shared_mutex> keys_lock(key_table_lock_);
    std::lock_guard<std::mutex> slots_lock(free_slots_mutex_);
    std::lock_guard<std::mutex> threads_lock(thread_ids_mutex_);
    key_table_.clear();
    vector_slots_.release();
    free_slots_.clear();
    vector_arena_.reset();
    thread_ids_.reset();
    // With no threads, acquire_thread_ refuses every request until try_reserve has run again.
    thread_count_ = 0;
    removed_keys_written_.store(false);
    viewed_ = viewed_stream_t{};
}

// Takes no lock, so no other thread may be using the index. Pointers and sizes end up null or
// zero, so a second call finds no graph to destroy.
template <typename key_at, typename slot_at> void index_dense_gt<key_at, slot_at>::destroy_() noexcept {
    if (graph_) {
        graph_->~graph_t();
        aligned_allocator_gt<graph_t, 64>{}.deallocate(graph_, 1);
        graph_ = nullptr;
    }
    free_slots_.reset();
    key_table_ = key_table_t{};
    thread_ids_.reset();
    thread_count_ = 0;
    linking_slots_.release();
    vector_slots_.release();
    vector_arena_.reset();
    byte_allocator_t{}.deallocate(cast_scratch_, cast_scratch_bytes_);
    cast_scratch_ = nullptr;
    cast_scratch_bytes_ = 0;
}

// Overwrites the graph and scratch pointers without freeing them, so this index must own neither
// beforehand. No lock is taken: both indexes must be idle. The other index keeps its configuration
// and removed key.
template <typename key_at, typename slot_at> void index_dense_gt<key_at, slot_at>::take_(index_dense_gt& other) noexcept {
    dense_config_ = other.dense_config_;
    graph_ = std::exchange(other.graph_, nullptr);
    cast_scratch_ = std::exchange(other.cast_scratch_, nullptr);
    cast_scratch_bytes_ = std::exchange(other.cast_scratch_bytes_, 0);
    scalar_casts_ = std::exchange(other.scalar_casts_, casts_punned_t{});
    vector_metric_ = std::exchange(other.vector_metric_, metric_punned_t{});
    vector_arena_ = std::move(other.vector_arena_);
    vector_slots_.swap(other.vector_slots_);
    // The swap handed this index's former slots to the other one, which drops them here; the later
    // swaps work alike.
    other.vector_slots_.release();
    thread_ids_.swap(other.thread_ids_);
    other.thread_ids_.reset();
    thread_count_ = std::exchange(other.thread_count_, 0);
    linking_slots_.swap(other.linking_slots_);
    other.linking_slots_.release();
    key_table_ = std::move(other.key_table_);
    free_slots_.swap(other.free_slots_);
    other.free_slots_.reset();
    removed_key_ = other.removed_key_;
    removed_keys_written_.store(other.removed_keys_written_.load());
    viewed_ = std::exchange(other.viewed_, viewed_stream_t{});
}

template <typename key_at, typename slot_at>
bool index_dense_gt<key_at, slot_at>::take_thread_id_(std::size_t& thread) const noexcept {
    std::unique_lock<std::mutex> lock(thread_ids_mutex_);
    // Tried again after each wake-up, since a wake-up may be spurious or another thread may have
    // taken the id first. Without threads nobody could ever return one, so that case fails instead
    // of waiting.
    while (!thread_ids_.try_pop(thread)) {
        if (thread_count_ == 0)
            return false;
        thread_returned_.wait(lock);
    }
    return true;
}

template <typename key_at, typename slot_at>
void index_dense_gt<key_at, slot_at>::return_thread_id_(std::size_t thread) const noexcept {
    {
        std::lock_guard<std::mutex> lock(thread_ids_mutex_);
        thread_ids_.push(thread);
    }
    // Notified after unlocking, so the woken thread doesn't run straight into a held mutex. One id
    // came back, so one waiter is enough.
    thread_returned_.notify_one();
}

// An explicit id is only checked for range: with 4 threads, 3 passes and 4 is refused. Keeping two
// callers off the same id is up to them. When lent comes back true, the caller must return the id.
template <typename key_at, typename slot_at>
char const* index_dense_gt<key_at, slot_at>::acquire_thread_(std::size_t requested, std::size_t& thread,
                                                             bool& lent) const noexcept {
    lent = false;
    if (requested != any_thread) {
        if (requested >= thread_count_)
            return detail::thread_range_message;
        thread = requested;
        return nullptr;
    }
    if (!take_thread_id_(thread))
        return detail::no_threads_message;
    lent = true;
    return nullptr;
}

// Ten nodes with three free slots give seven. An entry removed while its node is still being
// linked counts until linking ends, because its slot is freed only then.
template <typename key_at, typename slot_at> std::size_t index_dense_gt<key_at, slot_at>::size() const noexcept {
    if (!graph_)
        return 0;
    std::lock_guard<std::mutex> lock(free_slots_mutex_);
    return graph_->size() - free_slots_.size();
}

template <typename key_at, typename slot_at>
std::size_t index_dense_gt<key_at, slot_at>::removed_count() const noexcept {
    if (!graph_)
        return 0;
    std::lock_guard<std::mutex> lock(free_slots_mutex_);
    return free_slots_.size();
}

// An estimate taken without the dense locks. The key table, the free ring and the cast scratch are
// left out.
template <typename key_at, typename slot_at>
std::size_t index_dense_gt<key_at, slot_at>::memory_usage() const noexcept {
    if (!graph_)
        return 0;
    std::size_t bytes = 0;
    if (!graph_->is_immutable())
        for (std::size_t slot = 0; slot != graph_->size(); ++slot)
            bytes += graph_->node_bytes(graph_->node_at(slot).level());
    index_limits_t const granted = graph_->limits();
    bytes += sizeof(context_t) * granted.threads();
    bytes += sizeof(std::byte*) * granted.capacity;
    auto const& nodes = graph_->node_arena();
    bytes += nodes.wasted_bytes();
    if (nodes.newest_page())
        bytes += nodes.page_capacity() - nodes.page_used();
    // The vector pages double in size, so the newest page's capacity halved
    // down to the first page estimates them all.
    if (vector_arena_.newest_page())
        for (std::size_t page = vector_arena_.page_capacity();; page /= 2) {
            bytes += page;
            if (page <= 0x7FFFFF)
                break;
        }
    return bytes;
}

} // namespace ostra::quorvex
