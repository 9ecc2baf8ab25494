#pragma once

#include "engine/dense/index_dense.hpp"

// The dense side of every operation by key: add with the graph insertion,
// get, contains, count, remove, rename, clear and the rebuild of keys and
// free slots from the graph.

namespace ostra::quorvex {

template <typename key_at, typename slot_at>
template <typename scalar_at>
cast_routine_t index_dense_gt<key_at, slot_at>::cast_into_(casts_punned_t const& casts) noexcept {
    if constexpr (std::is_same_v<scalar_at, b1x8_t>) return casts.from_b1x8;
    else if constexpr (std::is_same_v<scalar_at, std::int8_t>) return casts.from_i8;
    else if constexpr (std::is_same_v<scalar_at, f16_bits_t>) return casts.from_f16;
    else if constexpr (std::is_same_v<scalar_at, bf16_bits_t>) return casts.from_bf16;
    else if constexpr (std::is_same_v<scalar_at, float>) return casts.from_f32;
    else {
        static_assert(std::is_same_v<scalar_at, double>, "vectors are of one of the six scalar kinds");
        return casts.from_f64;
    }
}

template <typename key_at, typename slot_at>
template <typename scalar_at>
cast_routine_t index_dense_gt<key_at, slot_at>::cast_out_(casts_punned_t const& casts) noexcept {
    if constexpr (std::is_same_v<scalar_at, b1x8_t>) return casts.to_b1x8;
    else if constexpr (std::is_same_v<scalar_at, std::int8_t>) return casts.to_i8;
    else if constexpr (std::is_same_v<scalar_at, f16_bits_t>) return casts.to_f16;
    else if constexpr (std::is_same_v<scalar_at, bf16_bits_t>) return casts.to_bf16;
    else if constexpr (std::is_same_v<scalar_at, float>) return casts.to_f32;
    else {
        static_assert(std::is_same_v<scalar_at, double>, "vectors are of one of the six scalar kinds");
        return casts.to_f64;
    }
}

template <typename key_at, typename slot_at>
template <typename scalar_at>
std::byte const* index_dense_gt<key_at, slot_at>::convert_in_(scalar_at const* vector,
                                                              std::size_t thread) const noexcept {
    std::byte* slice = scratch_of_(thread);
    if (cast_into_<scalar_at>(scalar_casts_)(vector, dimensions(), slice))
        return slice;
    return reinterpret_cast<std::byte const*>(vector);
}

template <typename key_at, typename slot_at>
void index_dense_gt<key_at, slot_at>::push_free_slot_(slot_t slot) noexcept {
    std::lock_guard<std::mutex> lock(free_slots_mutex_);
    // A ring that cannot grow loses the slot: its node stays a removed entry.
    if (free_slots_.reserve(free_slots_.size() + 1))
        free_slots_.push(slot);
}

template <typename key_at, typename slot_at>
bool index_dense_gt<key_at, slot_at>::mark_removed_while_linking_(slot_t slot) noexcept {
    for (std::size_t thread = 0; thread != thread_count_; ++thread) {
        linking_slot_t& mark = linking_slots_[thread];
        if (mark.linking && mark.slot == slot) {
            mark.removed = true;
            return true;
        }
    }
    return false;
}

template <typename key_at, typename slot_at>
template <typename scalar_at>
add_result_t index_dense_gt<key_at, slot_at>::add(key_t key, scalar_at const* vector, std::size_t thread) noexcept {
    add_result_t result;
    if (!graph_) {
        result.error = detail::no_graph_message;
        return result;
    }
    if (!has_metric()) {
        result.error = detail::no_metric_message;
        return result;
    }
    // Stored, it would be counted but never found, and a save would drop it.
    if (key == removed_key_) {
        result.error = detail::reserved_key_message;
        return result;
    }
    bool const unique_keys = !dense_config_.multi && dense_config_.key_lookups_enabled;
    if (unique_keys) {
        std::shared_lock<std::shared_mutex> lock(key_table_lock_);
        if (key_table_.find({key, 0})) {
            result.error = detail::duplicate_key_message;
            return result;
        }
    }
    if (graph_->is_immutable()) {
        result.error = immutable_add_message;
        return result;
    }
    // A caller's metric over a kind without storage has nothing to convert with.
    if (!cast_into_<scalar_at>(scalar_casts_)) {
        result.error = unknown_scalar_message;
        return result;
    }

    bool lent = false;
    if (char const* message = acquire_thread_(thread, thread, lent)) {
        result.error = message;
        return result;
    }
    slot_t free_slot = 0;
    bool reuses = false;
    {
        std::lock_guard<std::mutex> lock(free_slots_mutex_);
        reuses = free_slots_.try_pop(free_slot);
    }
    // Every refusal that needs no vector comes before the vector is read: a
    // caller may pass a short buffer to an index that cannot take it. The
    // graph checks the capacity again under its own lock.
    if (!reuses && graph_->size() >= graph_->capacity()) {
        if (lent)
            return_thread_id_(thread);
        result.error = reserve_capacity_message;
        return result;
    }
    std::byte const* const stored = convert_in_(vector, thread);

    // The vector's block is taken before the graph runs, so that a node is
    // never linked without a vector. A reused slot gets a fresh block too:
    // searches may still be reading the old one.
    std::size_t const bytes = bytes_per_vector();
    std::byte* block = bytes ? vector_arena_.allocate(bytes) : nullptr;
    if (bytes && !block) {
        if (reuses)
            push_free_slot_(free_slot);
        if (lent)
            return_thread_id_(thread);
        result.error = out_of_memory_message;
        return result;
    }

    char const* refusal = nullptr;
    bool marked_linking = false;
    auto on_success = [&](std::uint32_t slot) noexcept {
        if (bytes)
            std::memcpy(block, stored, bytes);
        __atomic_store_n(&vector_slots_[slot], block, __ATOMIC_RELEASE);
        std::unique_lock<std::shared_mutex> lock(key_table_lock_, std::defer_lock);
        if (dense_config_.key_lookups_enabled) {
            lock.lock();
            // Checked again under the exclusive lock: another thread may have
            // added the key since the shared check.
            if (unique_keys && key_table_.find({key, 0}))
                refusal = detail::duplicate_key_message;
            else if (!key_table_.insert({key, slot}))
                refusal = out_of_memory_message;
            // A new node is recorded before it is linked; a relinked one after.
            if (!refusal && !reuses) {
                linking_slots_[thread] = {slot, true, false};
                marked_linking = true;
            }
        }
        // A refused slot is freed only once the graph has finished linking it.
        set_node_key_(slot, refusal ? removed_key_ : key);
    };

    metric_proxy_t const metric{this};
    // A relinked node keeps the removed key until its entry is recorded, so
    // no search reports the new key before the key table knows it.
    result = reuses ? graph_->relink(free_slot, removed_key_, stored, metric, dense_config_.expansion_add, thread,
                                     on_success)
                    : graph_->add(key, stored, metric, dense_config_.expansion_add, thread, on_success);
    if (result.error && reuses)
        push_free_slot_(free_slot);
    if (marked_linking) {
        std::unique_lock<std::shared_mutex> lock(key_table_lock_);
        linking_slot_t& mark = linking_slots_[thread];
        mark.linking = false;
        if (mark.removed)
            push_free_slot_(mark.slot);
    }
    if (!result.error && refusal) {
        push_free_slot_(result.slot);
        result.error = refusal;
        result.new_size = 0;
    }
    if (lent)
        return_thread_id_(thread);
    return result;
}

template <typename key_at, typename slot_at>
template <typename scalar_at>
std::size_t index_dense_gt<key_at, slot_at>::get(key_t key, scalar_at* output, std::size_t max_count) const noexcept {
    cast_routine_t const cast = cast_out_<scalar_at>(scalar_casts_);
    if (!graph_ || !has_metric() || !dense_config_.key_lookups_enabled || !cast)
        return 0;
    std::size_t const dims = dimensions();
    std::size_t const output_bytes = quorvex::bytes_per_vector(dims, detail::kind_of<scalar_at>());
    auto const export_one = [&](slot_t slot, std::size_t index) {
        std::byte* target = reinterpret_cast<std::byte*>(output) + index * output_bytes;
        std::byte const* source = vector_at_(slot);
        if (!cast(source, dims, target))
            std::memcpy(target, source, bytes_per_vector());
    };

    std::shared_lock<std::shared_mutex> lock(key_table_lock_);
    if (!dense_config_.multi) {
        key_and_slot_t const* entry = key_table_.find({key, 0});
        if (!entry || max_count == 0)
            return 0;
        // Copied under the lock: once it is released, a removal and an
        // addition could give the slot to another key.
        export_one(entry->slot, 0);
        return 1;
    }
    std::size_t written = 0;
    auto range = key_table_.equal_range({key, 0});
    for (auto it = range.first; it != range.second && written < max_count; ++it)
        export_one(it->slot, written++);
    return written;
}

template <typename key_at, typename slot_at>
bool index_dense_gt<key_at, slot_at>::contains(key_t key) const noexcept {
    if (!dense_config_.key_lookups_enabled)
        return false;
    std::shared_lock<std::shared_mutex> lock(key_table_lock_);
    return key_table_.find({key, 0}) != nullptr;
}

template <typename key_at, typename slot_at>
std::size_t index_dense_gt<key_at, slot_at>::count(key_t key) const noexcept {
    if (!dense_config_.key_lookups_enabled)
        return 0;
    std::shared_lock<std::shared_mutex> lock(key_table_lock_);
    return key_table_.count({key, 0});
}

template <typename key_at, typename slot_at>
change_result_t index_dense_gt<key_at, slot_at>::remove(key_t key) noexcept {
    change_result_t result;
    if (!graph_ || !dense_config_.key_lookups_enabled)
        return result;
    if (graph_->is_immutable()) {
        result.error = "Can't remove from an immutable index";
        return result;
    }
    std::unique_lock<std::shared_mutex> keys_lock(key_table_lock_);
    std::size_t const found = key_table_.count({key, 0});
    if (found == 0)
        return result;
    std::lock_guard<std::mutex> slots_lock(free_slots_mutex_);
    if (!free_slots_.reserve(free_slots_.size() + found)) {
        result.error = "Can't allocate memory for a free-list";
        return result;
    }
    auto range = key_table_.equal_range({key, 0});
    for (auto it = range.first; it != range.second; ++it) {
        set_node_key_(it->slot, removed_key_);
        if (!mark_removed_while_linking_(it->slot))
            free_slots_.push(it->slot);
    }
    key_table_.erase({key, 0});
    result.changed_count = found;
    return result;
}

template <typename key_at, typename slot_at>
change_result_t index_dense_gt<key_at, slot_at>::rename(key_t from, key_t to) noexcept {
    change_result_t result;
    if (!graph_ || !dense_config_.key_lookups_enabled)
        return result;
    if (graph_->is_immutable()) {
        result.error = "Can't rename in an immutable index";
        return result;
    }
    if (to == removed_key_) {
        result.error = detail::reserved_key_message;
        return result;
    }
    std::unique_lock<std::shared_mutex> lock(key_table_lock_);
    if (!dense_config_.multi && key_table_.find({to, 0})) {
        result.error = "Renaming impossible, the key is already in use";
        return result;
    }
    if (from == to) {
        result.changed_count = key_table_.count({from, 0});
        return result;
    }
    while (key_and_slot_t const* entry = key_table_.find({from, 0})) {
        slot_t const slot = entry->slot;
        // Inserted before the old entry goes, so a table that cannot grow
        // loses nothing.
        if (!key_table_.insert({to, slot})) {
            result.error = out_of_memory_message;
            return result;
        }
        key_table_.erase_one({from, slot});
        set_node_key_(slot, to);
        ++result.changed_count;
    }
    return result;
}

template <typename key_at, typename slot_at> void index_dense_gt<key_at, slot_at>::clear() noexcept {
    // The graph takes its level lock, which additions hold while they take
    // the key table's: it goes first, outside the dense locks.
    if (graph_)
        graph_->clear();
    std::unique_lock<std::shared_mutex> keys_lock(key_table_lock_);
    std::lock_guard<std::mutex> slots_lock(free_slots_mutex_);
    key_table_.clear();
    for (std::size_t slot = 0; slot != vector_slots_.size(); ++slot)
        vector_slots_[slot] = nullptr;
    free_slots_.clear();
    vector_arena_.reset();
    removed_keys_written_.store(false);
}

template <typename key_at, typename slot_at> void index_dense_gt<key_at, slot_at>::reindex_keys_() noexcept {
    removed_keys_written_.store(false);
    if (!graph_)
        return;
    std::size_t const nodes = graph_->size();
    std::size_t removed = 0;
    for (std::size_t slot = 0; slot != nodes; ++slot)
        removed += graph_->node_at(slot).key() == removed_key_;
    removed_keys_written_.store(removed != 0);
    if (removed == 0 && !dense_config_.key_lookups_enabled)
        return;

    std::unique_lock<std::shared_mutex> lock(key_table_lock_);
    key_table_.clear();
    if (dense_config_.key_lookups_enabled)
        key_table_.reserve(nodes - removed);
    std::lock_guard<std::mutex> slots_lock(free_slots_mutex_);
    free_slots_.clear();
    free_slots_.reserve(removed);
    for (std::size_t slot = 0; slot != nodes; ++slot) {
        key_t const key = graph_->node_at(slot).key();
        if (key == removed_key_) {
            if (free_slots_.size() < free_slots_.capacity())
                free_slots_.push(static_cast<slot_t>(slot));
        } else if (dense_config_.key_lookups_enabled) {
            key_table_.insert({key, static_cast<slot_t>(slot)});
        }
    }
}

} // namespace ostra::quorvex
