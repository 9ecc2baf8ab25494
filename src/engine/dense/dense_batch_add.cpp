#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/dense/index_dense.hpp"

// Batch addition: keys, vectors and slots taken in input order, the graph
// linked in rounds whose outcome no thread count or kernel set changes.
// Everything the batch needs is checked and reserved before the first link,
// and what it did is undone on a later failure.

namespace ostra::quorvex {

error_t index_dense_t::add_batch_(key_t const* keys, batch_rows_t rows, std::size_t count, cast_routine_t cast,
                                  std::size_t threads, batch_rounds_t on_round, int (*stop)(void*),
                                  void* stop_state) noexcept {
    if (!graph_)
        return error_t(detail::no_graph_message);
    if (!has_metric())
        return error_t(detail::no_metric_message);
    if (graph_->is_immutable())
        return error_t(immutable_add_message);
    if (!cast)
        return error_t(unknown_scalar_message);
    if (count == 0)
        return {};
    for (std::size_t i = 0; i != count; ++i)
        if (keys[i] == removed_key_)
            return error_t(detail::reserved_key_message);

    bool const lookups = dense_config_.key_lookups_enabled;
    if (!dense_config_.multi && lookups) {
        try {
            std::vector<key_t> sorted(keys, keys + count);
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
                return error_t(detail::duplicate_key_message);
        } catch (...) {
            return error_t(out_of_memory_message);
        }
        for (std::size_t i = 0; i != count; ++i)
            if (keys_.contains(keys[i]))
                return error_t(detail::duplicate_key_message);
    }

    threads = (std::max)(std::size_t(1), threads);
    std::size_t const first = graph_->size();
    if (count > std::numeric_limits<std::uint32_t>::max() - first)
        return error_t(out_of_memory_message);
    std::size_t const needed = first + count;
    index_limits_t const granted = graph_->limits();
    if (graph_->capacity() < needed || graph_->contexts_count() < threads || thread_ids_.count() < threads) {
        index_limits_t const wanted{(std::max)(needed, granted.capacity), (std::max)(granted.threads_add, threads),
                                    (std::max)(granted.threads_search, threads)};
        if (!try_reserve_exact(wanted))
            return error_t(out_of_memory_message);
    }
    if (lookups && !keys_.reserve_more(count))
        return error_t(out_of_memory_message);

    std::size_t const bytes = bytes_per_vector();
    std::vector<std::byte> read_row;
    if (rows.reader) {
        try {
            read_row.resize(rows.row_bytes);
        } catch (...) {
            return error_t(out_of_memory_message);
        }
    }
    auto const drop_vectors = [&](std::size_t stored) noexcept {
        for (std::size_t i = 0; i != stored; ++i)
            vectors_.publish(static_cast<slot_t>(first + i), nullptr);
    };
    for (std::size_t i = 0; i != count; ++i) {
        std::byte* block = vectors_.allocate_block();
        if (bytes && !block) {
            drop_vectors(i);
            return error_t(out_of_memory_message);
        }
        std::byte const* source = read_row.data();
        if (rows.reader)
            rows.reader(rows.reader_state, i, read_row.data());
        else
            source = rows.at(i);
        if (bytes && !cast(source, dimensions(), block))
            std::memcpy(block, source, bytes);
        if (block)
            fill_block_extras_(block);
        vectors_.publish(static_cast<slot_t>(first + i), block);
    }

    slot_t const first_slot = static_cast<slot_t>(first);
    if (lookups && !keys_.record_batch(keys, first_slot, count)) {
        drop_vectors(count);
        return error_t(out_of_memory_message);
    }

    auto const between_rounds = [&](std::size_t added) noexcept {
        return !on_round.call || on_round.call(on_round.state, added);
    };
    auto const stopped = [&]() noexcept { return stop && stop(stop_state) != 0; };
    metric_proxy_t const metric = metric_proxy();
    error_t linked =
        graph_->add_batch(keys, count, metric, dense_config_.expansion_add, threads, between_rounds, stopped);
    if (linked) {
        if (lookups)
            keys_.drop_batch(keys, first_slot, count);
        drop_vectors(count);
        return linked;
    }
    extend_walk_(first, count);
    return linked;
}

} // namespace ostra::quorvex
