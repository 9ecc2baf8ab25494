#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/graph.hpp"
#include "engine/metrics/metric_punned.hpp"

namespace quorvex_test {

using graph_t = ostra::quorvex::index_gt<>;

/// Stored vectors by slot, standing in for the dense index: the graph hands
/// `record` the slot of a new node, and the proxy measures through it.
class vector_store_t {
  public:
    // All rows are allocated here and the array never grows, so pointers from `at` stay valid for
    // the store's life. Slots must stay below `capacity`; nothing checks them.
    vector_store_t(std::size_t dimensions, std::size_t capacity)
        : dimensions_(dimensions), values_(dimensions * capacity),
          metric_(ostra::quorvex::metric_punned_t::builtin(dimensions, ostra::quorvex::metric_kind_t::l2sq_k,
                                                             ostra::quorvex::scalar_kind_t::f32_k)) {}

    std::size_t dimensions() const noexcept { return dimensions_; }
    // Rows lie end to end: with 4 dimensions, slot 3 starts at float 12. The product is formed in
    // size_t, so a large slot does not wrap at 32 bits.
    float const* at(std::uint32_t slot) const noexcept { return values_.data() + slot * dimensions_; }
    // Writes just the row of `slot`, so calls for different slots touch separate memory.
    void record(std::uint32_t slot, float const* vector) noexcept {
        std::memcpy(values_.data() + slot * dimensions_, vector, dimensions_ * sizeof(float));
    }
    float distance(void const* a, void const* b) const noexcept { return metric_(a, b); }

  private:
    std::size_t dimensions_;
    std::vector<float> values_;
    ostra::quorvex::metric_punned_t metric_;
};

/// Measures (vector, slot) and (slot, slot) through a store, counting calls.
struct store_metric_t {
    // Not owned: the store must outlive the metric and each copy of it.
    vector_store_t const* store;
    // Null turns counting off. The counter is a plain integer, so threads that measure at the same
    // time must not share one.
    std::size_t* calls = nullptr;

    // `vector` must point to as many floats as the store has dimensions, since it is passed to the
    // metric as raw bytes.
    float operator()(std::byte const* vector, std::uint32_t slot) const noexcept {
        count_();
        return store->distance(vector, store->at(slot));
    }
    float operator()(std::uint32_t a, std::uint32_t b) const noexcept {
        count_();
        return store->distance(store->at(a), store->at(b));
    }

  private:
    void count_() const noexcept {
        if (calls)
            ++*calls;
    }
};

inline std::byte const* bytes_of(float const* vector) noexcept { return reinterpret_cast<std::byte const*>(vector); }

/// Adds `vector` under `key` on `thread`, recording it in `store` for the new slot.
inline ostra::quorvex::add_result_t add_vector(graph_t& graph, vector_store_t& store, std::uint64_t key,
                                               float const* vector, std::size_t thread = 0,
                                               std::size_t expansion = 0) {
    // The metric reads slots through the store, so the new vector has to be recorded before
    // anything measures its slot. The callback holds references to locals, which is enough while
    // add runs.
    return graph.add(key, bytes_of(vector), store_metric_t{&store}, expansion, thread,
                     [&](std::uint32_t slot) { store.record(slot, vector); });
}

/// `count` vectors of `dimensions` around `clusters` random centres.
inline std::vector<float> clustered_vectors(std::size_t count, std::size_t dimensions, std::size_t clusters,
                                            unsigned seed) {
    // One generator feeds centres, cluster choice and noise in a fixed order, so a seed repeats
    // the same data with the same standard library.
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal;
    std::vector<float> centres(clusters * dimensions);
    for (float& value : centres)
        value = 4 * normal(generator);
    std::vector<float> values(count * dimensions);
    for (std::size_t i = 0; i != count; ++i) {
        // `clusters` must not be 0, as it is the divisor here.
        std::size_t const cluster = generator() % clusters;
        for (std::size_t d = 0; d != dimensions; ++d)
            values[i * dimensions + d] = centres[cluster * dimensions + d] + normal(generator);
    }
    return values;
}

/// Number of nodes reachable from the entry through the lists of any level.
inline std::size_t count_reachable(graph_t const& graph) {
    std::vector<bool> reached(graph.size(), false);
    std::vector<std::uint32_t> pending{graph.entry_slot()};
    reached[graph.entry_slot()] = true;
    std::size_t count = 1;
    while (!pending.empty()) {
        std::uint32_t const slot = pending.back();
        pending.pop_back();
        ostra::quorvex::node_t const node = graph.node_at(slot);
        for (ostra::quorvex::level_t level = 0; level <= node.level(); ++level) {
            ostra::quorvex::neighbours_ref_t const list = graph.neighbours(node, level);
            for (std::uint32_t i = 0; i != list.size(); ++i)
                if (!reached[list[i]]) {
                    reached[list[i]] = true;
                    pending.push_back(list[i]);
                    ++count;
                }
        }
    }
    return count;
}

/// The bytes `graph` saves, failing the test if the save fails.
inline std::string saved_bytes(graph_t const& graph) {
    std::string bytes;
    ostra::quorvex::serialization_result_t result = graph.save_to_stream([&](void const* data, std::size_t length) {
        bytes.append(static_cast<char const*>(data), length);
        return true;
    });
    EXPECT_FALSE(result.error) << result.error.release();
    return bytes;
}

/// Accepts every slot.
struct accept_all_t {
    bool operator()(std::uint32_t) const noexcept { return true; }
};

} // namespace quorvex_test
