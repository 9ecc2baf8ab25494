#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/dense/index_dense.hpp"
#include "engine/graph/containers/growing_list.hpp"

// Range queries of a dense index: every live entry within a radius of the
// query, measured either against every stored vector or through the graph's
// widened walk. The nodes found are read back as keys, checked as a search's
// results are, and sorted by distance, then key.

namespace ostra::quorvex {

namespace {

/// One entry of a range answer.
struct key_and_distance_t {
    float distance;
    std::uint64_t key;
};

bool closer_then_lower_key(key_and_distance_t const& a, key_and_distance_t const& b) noexcept {
    return a.distance < b.distance || (a.distance == b.distance && a.key < b.key);
}

} // namespace

radius_search_result_t index_dense_t::search_radius_(void const* query, cast_routine_t cast, float radius,
                                                     bool exact, key_t* keys, float* distances,
                                                     std::size_t capacity, search_options_t const& options,
                                                     std::size_t thread) const noexcept {
    radius_search_result_t result;
    if (!searchable_(cast, result.error))
        return result;
    thread_id_loan_t const loan(thread_ids_, thread);
    if (loan.refused(result.error))
        return result;
    thread = loan.id();
    if (thread >= graph_->contexts_count())
        return result;

    std::byte const* const converted = convert_in_(query, cast, thread);
    graph_t& graph = *graph_;
    key_t const removed = removed_key_;
    bool const removals_seen = removed_keys_written_.load(std::memory_order_acquire);
    auto const accept = [&](slot_t slot) noexcept { return !removals_seen || graph.node_at(slot).key() != removed; };
    metric_proxy_t const metric = metric_proxy(converted);

    growing_list_gt<candidate_t> found;
    if (exact) {
        std::size_t const slots = graph.size();
        slot_t run_slots[detail::measure_batch_slots];
        float run_distances[detail::measure_batch_slots];
        for (std::size_t next = 0; next < slots;) {
            std::size_t run = 0;
            for (; next < slots && run != detail::measure_batch_slots; ++next) {
                slot_t const slot = static_cast<slot_t>(next);
                if (vectors_.vector_at(slot) && accept(slot))
                    run_slots[run++] = slot;
            }
            metric.batch(converted, run_slots, run, run_distances);
            for (std::size_t i = 0; i != run; ++i)
                if (run_distances[i] <= radius && !found.append({run_distances[i], run_slots[i]})) {
                    result.error = out_of_memory_message;
                    return result;
                }
        }
    } else {
        std::size_t const limit = search_expansion_(options);
        graph_search_result_t walked = graph.search_radius(converted, radius, limit, thread, metric, accept, found);
        if (walked.error) {
            result.error = std::move(walked.error);
            return result;
        }
    }

    // As in a search's results: an entry removed since it was met carries the
    // removed key, and a slot another addition has taken since no longer
    // measures the same.
    growing_list_gt<key_and_distance_t> answer;
    for (candidate_t const& candidate : found) {
        key_t const key = graph.node_at(candidate.slot).key();
        if (key == removed)
            continue;
        if (removed_keys_written_.load(std::memory_order_acquire)) {
            std::byte const* stored = vectors_.vector_at(candidate.slot);
            if (!stored)
                continue;
            float const now = vector_metric_(converted, stored);
            if (std::memcmp(&now, &candidate.distance, sizeof now) != 0)
                continue;
        }
        if (!answer.append({candidate.distance, key})) {
            result.error = out_of_memory_message;
            return result;
        }
    }
    std::sort(answer.begin(), answer.end(), &closer_then_lower_key);
    result.found_count = answer.size();
    std::size_t const written = (std::min)(capacity, answer.size());
    for (std::size_t i = 0; i != written; ++i) {
        keys[i] = answer[i].key;
        distances[i] = answer[i].distance;
    }
    return result;
}

} // namespace ostra::quorvex
