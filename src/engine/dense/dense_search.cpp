#include <algorithm>
#include <cstring>

#include "engine/dense/index_dense.hpp"

// The query side of a dense index: a search borrows a thread id, converts the
// query into the stored kind, runs the graph search in that thread's context
// and hands back a record that reads keys from the result nodes and returns
// the thread id when it ends.

namespace ostra::quorvex {

std::size_t dense_search_result_t::dump_to(key_t* keys, float* distances) const noexcept {
    std::size_t written = 0;
    for (std::size_t i = 0; i != result_count; ++i) {
        // The key first: an addition stores the vector before the key.
        // A slot changes hands only after a removal, which announces
        // itself before it frees the slot; the key's acquiring read keeps
        // the announcement's read after it, so while none is seen no
        // result can carry another entry's vector, and the check that
        // measures it again is skipped.
        key_t const entry_key = key(i);
        if (entry_key == source.removed_key)
            continue;
        if (source.removed_keys_written->load(std::memory_order_acquire) && !measures_the_same_(i))
            continue;
        keys[written] = entry_key;
        distances[written] = distance(i);
        ++written;
    }
    return written;
}

bool dense_search_result_t::measures_the_same_(std::size_t i) const noexcept {
    std::byte const* stored = source.vectors->vector_at(slot(i));
    if (!stored)
        return false;
    float const now = (*source.metric)(query, stored);
    float const then = distance(i);
    return std::memcmp(&now, &then, sizeof now) == 0;
}

template <typename accept_at>
index_dense_t::search_result_t index_dense_t::search_codes_(std::byte const* query, std::size_t k, std::size_t limit,
                                                            std::size_t rerank_depth, std::size_t thread,
                                                            search_result_t&& result,
                                                            accept_at& accept) const noexcept {
    std::size_t const asked = rerank_depth ? rerank_depth : limit;
    std::size_t const depth = (std::max)(asked, k);
    std::byte const* const codes = walk_.encode_query(query, thread);
    graph_search_result_t found = graph_->search(codes, depth, (std::max)(limit, depth), thread, walk_.proxy(), accept);
    result.nodes_expanded = found.nodes_expanded;
    result.distances_computed = found.distances_computed;
    if (found.error) {
        result.error = std::move(found.error);
        return std::move(result);
    }
    // The candidates the walk ranked best by their codes, ranked again by
    // their exact distances, all but those the codes prove farther than k
    // others; equal distances keep the smaller slot first, so the order
    // depends on the candidates alone.
    auto& best = graph_->context(thread).best;
    candidate_t* const candidates = best.data();
    found.count = walk_.keep_possible(candidates, found.count, k, codes, vector_metric_.metric_kind());
    metric_proxy_t const exact = metric_proxy(query);
    // Codes that lost nothing give some exact distances without the vectors.
    float const scale = walk_.exact_scale(codes, vector_metric_.metric_kind());
    constexpr std::size_t run_limit = detail::measure_batch_slots;
    slot_t slots[run_limit];
    std::size_t positions[run_limit];
    float distances[run_limit];
    std::size_t pending = 0;
    auto const measure = [&]() noexcept {
        exact.batch(query, slots, pending, distances);
        for (std::size_t i = 0; i != pending; ++i)
            candidates[positions[i]].distance = distances[i];
        result.distances_computed += pending;
        pending = 0;
    };
    for (std::size_t i = 0; i != found.count; ++i) {
        float const known = walk_.known_distance(candidates[i], scale);
        if (known == known) {
            candidates[i].distance = known;
            continue;
        }
        slots[pending] = candidates[i].slot;
        positions[pending++] = i;
        if (pending == run_limit)
            measure();
    }
    if (pending)
        measure();
    std::sort(candidates, candidates + found.count, [](candidate_t const& a, candidate_t const& b) noexcept {
        if (ranks_before(a.distance, b.distance))
            return true;
        return !ranks_before(b.distance, a.distance) && a.slot < b.slot;
    });
    best.truncate(k);
    result.result_count = (std::min)(k, found.count);
    return std::move(result);
}

std::size_t index_dense_t::search_expansion_(search_options_t const& options) const noexcept {
    if (options.expansion)
        return options.expansion;
    return dense_config_.expansion_search ? dense_config_.expansion_search : 64;
}

template <typename accept_at>
index_dense_t::search_result_t index_dense_t::search_(std::byte const* query, std::size_t k,
                                                      search_options_t const& options, std::size_t thread,
                                                      bool lent, accept_at&& accept) const noexcept {
    search_result_t result;
    result.source = {graph_, &vectors_, &vector_metric_, removed_key_, &removed_keys_written_, &thread_ids_};
    result.query = query;
    result.thread = thread;
    result.holds_thread = lent;
    result.graph = graph_;
    result.found = &graph_->context(thread).best;
    if (k == 0)
        return result;
    std::size_t const limit = (std::max)(k, search_expansion_(options));
    if (walk_.walks()) {
        std::size_t const depth = options.rerank_depth ? options.rerank_depth : walk_.rerank_depth();
        return search_codes_(query, k, limit, depth, thread, std::move(result), accept);
    }
    graph_search_result_t found = graph_->search(query, k, limit, thread, metric_proxy(query), accept);
    result.result_count = found.count;
    result.nodes_expanded = found.nodes_expanded;
    result.distances_computed = found.distances_computed;
    result.error = std::move(found.error);
    return result;
}

bool index_dense_t::searchable_(cast_routine_t cast, error_t& refusal) const noexcept {
    // A shell has nothing to search. An index without a metric may hold
    // vectors (a file whose metric code names none), which it cannot rank:
    // saying so beats answering that nothing is near.
    if (!graph_)
        return false;
    if (!has_metric()) {
        refusal = detail::no_metric_message;
        return false;
    }
    if (graph_->contexts_count() == 0)
        return false;
    if (!cast) {
        refusal = unknown_scalar_message;
        return false;
    }
    return true;
}

index_dense_t::search_result_t index_dense_t::filtered_search_(void const* query, cast_routine_t cast, std::size_t k,
                                                               int (*predicate)(key_t, void*), void* state,
                                                               search_options_t const& options,
                                                               std::size_t thread) const noexcept {
    search_result_t refused;
    if (!searchable_(cast, refused.error))
        return refused;
    thread_id_loan_t loan(thread_ids_, thread);
    if (loan.refused(refused.error))
        return refused;
    thread = loan.id();
    if (thread >= graph_->contexts_count())
        return {};
    std::byte const* const converted = convert_in_(query, cast, thread);
    graph_t const& graph = *graph_;
    key_t const removed = removed_key_;
    if (!predicate) {
        // Until a removal writes the removed key into some node, every node
        // is live; a removal racing with this search may go unseen, as it
        // may anyway, and the results leave it out when they are copied.
        if (!removed_keys_written_.load(std::memory_order_acquire))
            return search_(converted, k, options, thread, loan.hand_over(), [](slot_t) noexcept { return true; });
        return search_(converted, k, options, thread, loan.hand_over(),
                       [&](slot_t slot) noexcept { return graph.node_at(slot).key() != removed; });
    }
    return search_(converted, k, options, thread, loan.hand_over(), [&](slot_t slot) noexcept {
        key_t const key = graph.node_at(slot).key();
        return key != removed && predicate(key, state) != 0;
    });
}

} // namespace ostra::quorvex
