/*
 * Adds a batch to the templated index, with the source of the rows left to the caller. `add_batch`
 * describes one strided array and never stops early, while `add_batch_rows_` does the work for any
 * function that yields row i. Row i takes slot `first + i`; its vector is stored first, its key is
 * entered next, and the graph is linked last, reading vectors through a metric made from this
 * index. Since slots are numbered from the graph's size at the start, no other addition may run
 * meanwhile.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/dense/index_dense.hpp"
#include "engine/graph/batch_insertion.hpp"

// Batch addition: keys, vectors and slots taken in input order, the graph
// linked in rounds whose outcome no thread count or kernel set changes.
// Everything the batch needs is checked and reserved before the first link,
// and what it did is undone on a later failure.

namespace ostra::quorvex {

template <typename key_at, typename slot_at>
template <typename scalar_at, typename round_at>
error_t index_dense_gt<key_at, slot_at>::add_batch(key_t const* keys, void const* vectors, std::size_t count,
                                                   std::size_t stride, std::size_t threads,
                                                   round_at&& on_round) noexcept {
    // The stride counts bytes, not scalars: with a stride of 512, row 3 starts 1536 bytes in.
    auto const row_at = [=](std::size_t i) noexcept { return static_cast<std::byte const*>(vectors) + i * stride; };
    return add_batch_rows_<scalar_at>(keys, count, threads, on_round, row_at, []() noexcept { return false; });
}

template <typename key_at, typename slot_at>
template <typename scalar_at, typename round_at, typename row_at, typename stop_at>
error_t index_dense_gt<key_at, slot_at>::add_batch_rows_(key_t const* keys, std::size_t count, std::size_t threads,
                                                         round_at& on_round, row_at const& row,
                                                         stop_at const& stop) noexcept {
    if (!graph_)
        return error_t(detail::no_graph_message);
    if (!has_metric())
        return error_t(detail::no_metric_message);
    if (graph_->is_immutable())
        return error_t(immutable_add_message);
    // The lookup comes before the empty-batch return, so an unsupported scalar type is reported
    // even when there is nothing to add.
    cast_routine_t const cast = cast_into_<scalar_at>(scalar_casts_);
    if (!cast)
        return error_t(unknown_scalar_message);
    if (count == 0)
        return {};
    for (std::size_t i = 0; i != count; ++i)
        if (keys[i] == removed_key_)
            return error_t(detail::reserved_key_message);

    bool const unique_keys = !dense_config_.multi && dense_config_.key_lookups_enabled;
    if (unique_keys) {
        try {
            std::vector<key_t> sorted(keys, keys + count);
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
                return error_t(detail::duplicate_key_message);
        } catch (...) {
            return error_t(out_of_memory_message);
        }
        for (std::size_t i = 0; i != count; ++i)
            if (key_table_.find({keys[i], 0}))
                return error_t(detail::duplicate_key_message);
    }

    threads = (std::max)(std::size_t(1), threads);
    std::size_t const first = graph_->size();
    if (count > std::numeric_limits<std::uint32_t>::max() - first)
        return error_t(out_of_memory_message);
    std::size_t const needed = first + count;
    index_limits_t const granted = graph_->limits();
    if (graph_->capacity() < needed || graph_->contexts_count() < threads) {
        index_limits_t const wanted{(std::max)(needed, granted.capacity), (std::max)(granted.threads_add, threads),
                                    (std::max)(granted.threads_search, threads)};
        if (!try_reserve(wanted))
            return error_t(out_of_memory_message);
    }
    // Room is made for the entries present plus the batch, so 500 keys and 200 new ones ask for
    // 700. Doing it before any vector is stored means a failure here has nothing to undo.
    if (dense_config_.key_lookups_enabled && !key_table_.reserve(key_table_.size() + count))
        return error_t(out_of_memory_message);

    std::size_t const bytes = bytes_per_vector();
    // Clears the first `stored` slot pointers of the batch; the blocks themselves stay with the
    // arena.
    auto const drop_vectors = [&](std::size_t stored) noexcept {
        for (std::size_t i = 0; i != stored; ++i)
            __atomic_store_n(&vector_slots_[first + i], nullptr, __ATOMIC_RELEASE);
    };
    for (std::size_t i = 0; i != count; ++i) {
        std::byte* block = bytes ? vector_arena_.allocate(bytes) : nullptr;
        if (bytes && !block) {
            drop_vectors(i);
            return error_t(out_of_memory_message);
        }
        // The pointer is finished with before the next row is asked for, so `row` may hand out the
        // same buffer each time.
        std::byte const* source = row(i);
        if (bytes && !cast(source, dimensions(), block))
            std::memcpy(block, source, bytes);
        // The release store comes after the bytes are written, so a reader that loads the pointer
        // with acquire order sees the whole vector.
        __atomic_store_n(&vector_slots_[first + i], block, __ATOMIC_RELEASE);
    }

    // The caller must hold `key_table_lock_` exclusively. Naming the slot along with the key
    // spares older entries in an index that allows repeated keys: with key 7 at slot 2 and again
    // at slot 10, only the pair for slot 10 goes.
    auto const drop_keys = [&](std::size_t inserted) noexcept {
        for (std::size_t i = 0; i != inserted; ++i)
            key_table_.erase_one({keys[i], static_cast<slot_t>(first + i)});
    };
    if (dense_config_.key_lookups_enabled) {
        // One exclusive lock covers all the insertions and, on failure, their removal, so a lookup
        // under the shared lock finds either none of the batch or all of it.
        std::unique_lock<std::shared_mutex> lock(key_table_lock_);
        for (std::size_t i = 0; i != count; ++i)
            if (!key_table_.insert({keys[i], static_cast<slot_t>(first + i)})) {
                drop_keys(i);
                lock.unlock();
                drop_vectors(count);
                return error_t(out_of_memory_message);
            }
    }

    metric_proxy_t const metric{this};
    error_t linked = graph_->add_batch(keys, count, metric, dense_config_.expansion_add, threads, on_round, stop);
    if (linked) {
        // The keys have been visible since the insertion lock was released, so removing them takes
        // the lock again. It is let go at the end of this block, as clearing the vector slots uses
        // atomic stores.
        if (dense_config_.key_lookups_enabled) {
            std::unique_lock<std::shared_mutex> lock(key_table_lock_);
            drop_keys(count);
        }
        drop_vectors(count);
    }
    return linked;
}

} // namespace ostra::quorvex
