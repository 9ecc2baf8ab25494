#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/dense/thread_id_pool.hpp"
#include "engine/dense/vector_store.hpp"
#include "engine/graph/candidate.hpp"
#include "engine/graph/graph.hpp"
#include "engine/graph/containers/sorted_buffer.hpp"
#include "engine/memory/error.hpp"
#include "engine/metrics/metric_punned.hpp"

namespace ostra::quorvex {

/// Results of one dense search, valid while the record lives: its thread id,
/// and with it the context holding the results, stays lent until then.
class dense_search_result_t {
  public:
    using key_t = std::uint64_t;
    using slot_t = std::uint32_t;
    using graph_t = index_gt<>;

    /// What a search's results are read against: the index's graph, vectors,
    /// metric and removed key, and the pool its thread id came from.
    struct source_t {
        graph_t const* graph = nullptr;
        vector_store_t const* vectors = nullptr;
        metric_punned_t const* metric = nullptr;
        /// The key of removed entries.
        key_t removed_key = 0;
        /// Whether any node may carry the removed key.
        std::atomic<bool> const* removed_keys_written = nullptr;
        /// Where a lent thread id goes back.
        thread_id_pool_t* thread_ids = nullptr;
    };

    dense_search_result_t() noexcept = default;
    dense_search_result_t(dense_search_result_t const&) = delete;
    dense_search_result_t& operator=(dense_search_result_t const&) = delete;
    dense_search_result_t(dense_search_result_t&& other) noexcept
        : graph(other.graph), found(other.found), result_count(other.result_count),
          nodes_expanded(other.nodes_expanded), distances_computed(other.distances_computed),
          error(std::move(other.error)), source(other.source), query(other.query), thread(other.thread),
          holds_thread(std::exchange(other.holds_thread, false)) {}
    dense_search_result_t& operator=(dense_search_result_t&&) = delete;

    /// Gives the thread id back.
    ~dense_search_result_t() noexcept {
        if (holds_thread)
            source.thread_ids->give_back(thread);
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
    std::size_t dump_to(key_t* keys, float* distances) const noexcept;

    /// The graph whose nodes hold the result keys.
    graph_t const* graph = nullptr;
    /// The `best` buffer of the borrowed thread's context.
    sorted_buffer_gt<candidate_t> const* found = nullptr;
    std::size_t result_count = 0;
    std::size_t nodes_expanded = 0;
    std::size_t distances_computed = 0;
    /// "Out of memory!" when the graph search failed, or why no search ran.
    error_t error;
    /// The index's parts the results are read against.
    source_t source;
    /// The query in the stored kind: the caller's or the thread's scratch
    /// slice, which the record keeps lent.
    std::byte const* query = nullptr;
    std::size_t thread = 0;
    /// Whether the thread id goes back to `source.thread_ids` when the record ends.
    bool holds_thread = false;

  private:
    /// Whether the vector of result `i`'s slot still gives its distance, bit for bit.
    bool measures_the_same_(std::size_t i) const noexcept;
};

} // namespace ostra::quorvex
