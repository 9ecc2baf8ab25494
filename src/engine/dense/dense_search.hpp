#pragma once

#include "engine/dense/index_dense.hpp"

// The query side of a dense index: a search borrows a thread id, converts the
// query into the stored kind, runs the graph search in that thread's context
// and hands back a record that reads keys from the result nodes and returns
// the thread id when it ends.

namespace ostra::quorvex {

/// Results of one dense search, valid while the record lives: its thread id,
/// and with it the context holding the results, stays lent until then.
template <typename key_at, typename slot_at> class index_dense_gt<key_at, slot_at>::search_result_t {
  public:
    search_result_t() noexcept = default;
    search_result_t(search_result_t const&) = delete;
    search_result_t& operator=(search_result_t const&) = delete;
    search_result_t(search_result_t&& other) noexcept
        : graph(other.graph), found(other.found), result_count(other.result_count),
          nodes_expanded(other.nodes_expanded), distances_computed(other.distances_computed),
          error(std::move(other.error)), owner(other.owner), query(other.query), thread(other.thread),
          holds_thread(std::exchange(other.holds_thread, false)) {}
    search_result_t& operator=(search_result_t&&) = delete;

    /// Gives the thread id back; an error not taken out is raised.
    ~search_result_t() noexcept(false) {
        if (holds_thread)
            owner->return_thread_id_(thread);
    }

    /// Number of results, at most the k asked for.
    std::size_t size() const noexcept { return result_count; }
    /// Key of result `i`, read from its node.
    key_t key(std::size_t i) const noexcept { return graph->node_at((*found)[i].slot).key(); }
    /// Distance of result `i`; results are in ascending distance.
    float distance(std::size_t i) const noexcept { return (*found)[i].distance; }
    /// Slot of result `i`.
    slot_t slot(std::size_t i) const noexcept { return (*found)[i].slot; }

    /// Copies the results in order into `keys` and `distances` (each with room
    /// for size() values) and returns how many it wrote. An entry removed
    /// after the search accepted it now carries the removed key; it is left
    /// out rather than reported under that key. So is one whose slot another
    /// addition has taken since: its key is then the new entry's, but its
    /// distance was the old vector's, which measuring the slot again tells.
    std::size_t dump_to(key_t* keys, float* distances) const noexcept {
        std::size_t written = 0;
        for (std::size_t i = 0; i != result_count; ++i) {
            // The key first: an addition stores the vector before the key.
            // A slot changes hands only after a removal, which announces
            // itself before it frees the slot; the key's acquiring read keeps
            // the announcement's read after it, so while none is seen no
            // result can carry another entry's vector, and the check that
            // measures it again is skipped.
            key_t const entry_key = key(i);
            if (entry_key == owner->removed_key_)
                continue;
            if (owner->removed_keys_written_.load(std::memory_order_acquire) && !measures_the_same_(i))
                continue;
            keys[written] = entry_key;
            distances[written] = distance(i);
            ++written;
        }
        return written;
    }

    /// The graph whose nodes hold the result keys.
    graph_t const* graph = nullptr;
    /// The `best` buffer of the borrowed thread's context.
    sorted_buffer_gt<candidate_t> const* found = nullptr;
    std::size_t result_count = 0;
    std::size_t nodes_expanded = 0;
    std::size_t distances_computed = 0;
    /// "Out of memory!" when the graph search failed, or why no search ran.
    error_t error;
    /// The index that lent the thread id.
    index_dense_gt const* owner = nullptr;
    /// The query in the stored kind: the caller's or the thread's scratch
    /// slice, which the record keeps lent.
    std::byte const* query = nullptr;
    std::size_t thread = 0;
    /// Whether the thread id goes back to `owner` when the record ends.
    bool holds_thread = false;

  private:
    /// Whether the vector of result `i`'s slot still gives its distance, bit for bit.
    bool measures_the_same_(std::size_t i) const noexcept {
        std::byte const* stored = owner->vector_at_(slot(i));
        if (!stored)
            return false;
        float const now = owner->vector_metric_(query, stored);
        float const then = distance(i);
        return std::memcmp(&now, &then, sizeof now) == 0;
    }
};

template <typename key_at, typename slot_at>
template <typename accept_at>
typename index_dense_gt<key_at, slot_at>::search_result_t
index_dense_gt<key_at, slot_at>::search_(std::byte const* query, std::size_t k, std::size_t thread, bool lent,
                                         accept_at&& accept) const noexcept {
    search_result_t result;
    result.owner = this;
    result.query = query;
    result.thread = thread;
    result.holds_thread = lent;
    result.graph = graph_;
    result.found = &graph_->context(thread).best;
    if (k == 0)
        return result;
    std::size_t const limit = (std::max)(k, dense_config_.expansion_search ? dense_config_.expansion_search : 64);
    graph_search_result_t found = graph_->search(query, k, limit, thread, metric_proxy_t{this}, accept);
    result.result_count = found.count;
    result.nodes_expanded = found.nodes_expanded;
    result.distances_computed = found.distances_computed;
    result.error = std::move(found.error);
    return result;
}

template <typename key_at, typename slot_at>
template <typename scalar_at>
typename index_dense_gt<key_at, slot_at>::search_result_t
index_dense_gt<key_at, slot_at>::search(scalar_at const* query, std::size_t k, std::size_t thread) const noexcept {
    return filtered_search(query, k, nullptr, nullptr, thread);
}

template <typename key_at, typename slot_at>
template <typename scalar_at>
typename index_dense_gt<key_at, slot_at>::search_result_t
index_dense_gt<key_at, slot_at>::filtered_search(scalar_at const* query, std::size_t k,
                                                 int (*predicate)(key_t, void*), void* state,
                                                 std::size_t thread) const noexcept {
    // A shell has nothing to search. An index without a metric may hold
    // vectors (a file whose metric code names none), which it cannot rank:
    // saying so beats answering that nothing is near.
    if (!graph_)
        return {};
    if (!has_metric()) {
        search_result_t refused;
        refused.error = detail::no_metric_message;
        return refused;
    }
    if (graph_->contexts_count() == 0)
        return {};
    if (!cast_into_<scalar_at>(scalar_casts_)) {
        search_result_t refused;
        refused.error = unknown_scalar_message;
        return refused;
    }
    bool lent = false;
    if (char const* message = acquire_thread_(thread, thread, lent)) {
        search_result_t refused;
        refused.error = message;
        return refused;
    }
    if (thread >= graph_->contexts_count()) {
        if (lent)
            return_thread_id_(thread);
        return {};
    }
    std::byte const* const converted = convert_in_(query, thread);
    graph_t const& graph = *graph_;
    key_t const removed = removed_key_;
    if (!predicate) {
        // Until a removal writes the removed key into some node, every node
        // is live; a removal racing with this search may go unseen, as it
        // may anyway, and the results leave it out when they are copied.
        if (!removed_keys_written_.load(std::memory_order_acquire))
            return search_(converted, k, thread, lent, [](slot_t) noexcept { return true; });
        return search_(converted, k, thread, lent,
                       [&](slot_t slot) noexcept { return graph.node_at(slot).key() != removed; });
    }
    return search_(converted, k, thread, lent, [&](slot_t slot) noexcept {
        key_t const key = graph.node_at(slot).key();
        return key != removed && predicate(key, state) != 0;
    });
}

} // namespace ostra::quorvex
