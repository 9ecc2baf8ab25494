#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/dense/index_dense.hpp"
#include "engine/graph/round_workers.hpp"

// Batch addition: keys, vectors and slots taken in input order, the graph
// linked in rounds whose outcome no thread count or kernel set changes.
// Everything the batch needs is checked and reserved before the first link,
// and what it did is undone on a later failure.

namespace ostra::quorvex {

namespace detail {
/// Rows a thread stores at once.
inline constexpr std::size_t batch_rows_taken = 64;
/// Batches that add at least 1/`batch_codes_share` of the final entries
/// search for their links on codes made for the batch: coding every vector
/// of a large graph for a small batch costs more than it saves.
inline constexpr std::size_t batch_codes_share = 8;

/// The codes of a batch's walk, measured slot against slot, as the batch
/// measures: the codes of the element's own vector against those of others.
struct slot_codes_t {
    using slot_t = code_proxy_t::slot_t;
    code_proxy_t codes;

    float operator()(slot_t first, slot_t second) const noexcept {
        return codes(codes.codes->vector_at(first), second);
    }
    void batch(slot_t first, slot_t const* slots, std::size_t count, float* distances) const noexcept {
        codes.batch(codes.codes->vector_at(first), slots, count, distances);
    }
    void prefetch(slot_t slot) const noexcept { codes.prefetch(slot); }
    bool symmetric() const noexcept { return true; }
    static constexpr bool gains_from_wider_batches = code_proxy_t::gains_from_wider_batches;
};
} // namespace detail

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
    std::vector<std::byte*> blocks;
    try {
        blocks.resize(count);
        if (rows.reader)
            read_row.resize(rows.row_bytes);
    } catch (...) {
        return error_t(out_of_memory_message);
    }
    // Blocks are taken in slot order on this thread; nothing is published
    // before every one of them is had.
    for (std::size_t i = 0; i != count; ++i) {
        blocks[i] = vectors_.allocate_block();
        if (bytes && !blocks[i])
            return error_t(out_of_memory_message);
    }
    auto const store = [&](std::size_t i, std::byte const* source) noexcept {
        std::byte* const block = blocks[i];
        if (bytes && !cast(source, dimensions(), block))
            std::memcpy(block, source, bytes);
        if (block)
            fill_block_extras_(block);
    };
    // A few runs of rows are not worth starting threads for.
    std::size_t const runs = (count + detail::batch_rows_taken - 1) / detail::batch_rows_taken;
    detail::round_workers_t workers(runs >= 4 ? threads : 1);
    if (rows.reader) {
        // A reader, as R's, is called from the calling thread alone.
        for (std::size_t i = 0; i != count; ++i) {
            rows.reader(rows.reader_state, i, read_row.data());
            store(i, read_row.data());
        }
    } else {
        // Rows in memory are written on every thread: first touching the
        // blocks' pages and copying the rows took most of a tenth of a
        // second alone for 60,000 rows of 784 floats.
        workers.run(runs, [&](std::size_t, std::size_t run) noexcept {
                        std::size_t const from = run * detail::batch_rows_taken;
                        std::size_t const to = (std::min)(count, from + detail::batch_rows_taken);
                        for (std::size_t i = from; i != to; ++i)
                            store(i, rows.at(i));
                    });
    }
    auto const drop_vectors = [&](std::size_t stored) noexcept {
        for (std::size_t i = 0; i != stored; ++i)
            vectors_.publish(static_cast<slot_t>(first + i), nullptr);
    };
    for (std::size_t i = 0; i != count; ++i)
        vectors_.publish(static_cast<slot_t>(first + i), blocks[i]);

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
    // Codes for the build alone, trained on every vector the graph will
    // hold: a batch far from the vectors already indexed is coded on ranges
    // that cover both. Without the memory for them the batch walks exactly.
    code_walk_t codes;
    bool const on_codes =
        count >= needed / detail::batch_codes_share && !code_walk_t::refusal(vector_metric_) &&
        codes.activate(vector_metric_, scalar_casts_.to_f32) && codes.reserve(needed, workers.size()) &&
        codes.train_in_runs(
            vectors_, needed,
            [&](slot_t slot) noexcept { return slot >= first || graph_->node_at(slot).key() != removed_key_; },
            [&](std::size_t items, auto const& item) noexcept { workers.run(items, item); });
    error_t linked = on_codes ? graph_->add_batch(keys, count, metric, dense_config_.expansion_add, threads,
                                                  between_rounds, stopped, detail::slot_codes_t{codes.proxy()})
                              : graph_->add_batch(keys, count, metric, dense_config_.expansion_add, threads,
                                                  between_rounds, stopped);
    codes.deactivate();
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
