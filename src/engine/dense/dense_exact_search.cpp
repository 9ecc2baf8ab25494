#include <algorithm>
#include <cstring>

#include "engine/dense/index_dense.hpp"
#include "engine/metrics/exact_search.hpp"

// Exact searches over the stored vectors: the live ones are listed by
// address, in slot order, and measured in place by the blocked exact search,
// so nothing is copied but the queries, converted into the stored kind.

namespace ostra::quorvex {

namespace {

/// The live stored vectors, by address, and the key of each.
struct live_vectors_t {
    owned_array_gt<void const*> addresses;
    owned_array_gt<std::uint64_t> keys;
    std::size_t count = 0;
};

/// Queries converted into the stored kind, one after the other.
struct converted_queries_t {
    owned_array_gt<std::byte> bytes;
    strided_vectors_t vectors;
};

/// Lists the live vectors of `graph`, whose removed nodes carry `removed`;
/// false without memory.
bool list_live_(index_dense_t::graph_t const& graph, vector_store_t const& vectors, std::uint64_t removed,
                live_vectors_t& live) noexcept {
    std::size_t const slots = graph.size();
    if (!live.addresses.allocate(slots) || !live.keys.allocate(slots))
        return false;
    for (std::size_t slot = 0; slot != slots; ++slot) {
        std::uint64_t const key = graph.node_at(slot).key();
        std::byte const* const stored = vectors.vector_at(static_cast<std::uint32_t>(slot));
        if (key == removed || !stored)
            continue;
        live.addresses[live.count] = stored;
        live.keys[live.count] = key;
        ++live.count;
    }
    return true;
}

/// Converts `count` queries, `stride` bytes apart, into vectors of
/// `bytes` bytes of the stored kind; false without memory.
bool convert_queries_(void const* queries, std::size_t count, std::size_t stride, cast_routine_t cast,
                             std::size_t dimensions, std::size_t bytes, converted_queries_t& converted) noexcept {
    if (count != 0 && bytes > std::size_t(-1) / count)
        return false;
    if (!converted.bytes.allocate(count * bytes))
        return false;
    for (std::size_t i = 0; i != count; ++i) {
        void const* const query = static_cast<std::byte const*>(queries) + i * stride;
        std::byte* const target = converted.bytes.data() + i * bytes;
        if (!cast(query, dimensions, target))
            std::memcpy(target, query, bytes);
    }
    converted.vectors = {converted.bytes.data(), count, bytes};
    return true;
}

/// The live vectors and the queries converted into the stored kind.
struct stored_queries_t {
    live_vectors_t live;
    converted_queries_t converted;
};

/// What both exact searches need first: the live vectors of `index`, stored
/// in `vectors`, and the queries in the stored kind. False when the search
/// ends here: with nothing to search, or with the refusal in `result.error`.
template <typename result_at>
bool prepare_(index_dense_t const& index, vector_store_t const& vectors, void const* queries, std::size_t count,
              std::size_t stride, cast_routine_t cast, stored_queries_t& prepared, result_at& result) noexcept {
    if (!index.graph() || count == 0)
        return false;
    if (!index.has_metric())
        result.error = detail::no_metric_message;
    else if (!cast)
        result.error = unknown_scalar_message;
    else if (!list_live_(*index.graph(), vectors, index.removed_key(), prepared.live) ||
             !convert_queries_(queries, count, stride, cast, index.dimensions(), index.bytes_per_vector(),
                               prepared.converted))
        result.error = out_of_memory_message;
    else
        return true;
    return false;
}

} // namespace

stored_exact_result_t index_dense_t::exact_search_(void const* queries, std::size_t count, std::size_t stride,
                                                   cast_routine_t cast, std::size_t wanted, std::size_t threads,
                                                   key_t* keys, std::size_t keys_stride, float* distances,
                                                   std::size_t distances_stride) const noexcept {
    stored_exact_result_t result;
    stored_queries_t prepared;
    if (!prepare_(*this, vectors_, queries, count, stride, cast, prepared, result))
        return result;
    live_vectors_t const& live = prepared.live;
    std::size_t const found = (std::min)(wanted, live.count);
    exact_search_results_t const cells = exact_search_t{}({nullptr, live.count, 0, live.addresses.data()},
                                                          prepared.converted.vectors, found, vector_metric_, threads);
    if (!cells) {
        result.error = out_of_memory_message;
        return result;
    }
    for (std::size_t j = 0; j != count; ++j) {
        exact_offset_and_distance_t const* const row = cells.at(j);
        std::byte* const row_keys = reinterpret_cast<std::byte*>(keys) + j * keys_stride;
        std::byte* const row_distances = reinterpret_cast<std::byte*>(distances) + j * distances_stride;
        for (std::size_t r = 0; r != found; ++r) {
            key_t const key = live.keys[row[r].offset];
            std::memcpy(row_keys + r * sizeof(key_t), &key, sizeof key);
            std::memcpy(row_distances + r * sizeof(float), &row[r].distance, sizeof(float));
        }
    }
    result.found_count = found;
    return result;
}

stored_radius_result_t index_dense_t::exact_search_radius_(void const* queries, std::size_t count,
                                                           std::size_t stride, cast_routine_t cast, float radius,
                                                           std::size_t threads) const noexcept {
    stored_radius_result_t result;
    try {
        result.starts.assign(count + 1, 0);
    } catch (...) {
        result.error = out_of_memory_message;
        return result;
    }
    stored_queries_t prepared;
    if (!prepare_(*this, vectors_, queries, count, stride, cast, prepared, result))
        return result;
    live_vectors_t const& live = prepared.live;
    exact_radius_results_t cells = exact_search_t{}.within({nullptr, live.count, 0, live.addresses.data()},
                                                           prepared.converted.vectors, radius, vector_metric_, threads);
    if (!cells) {
        result.error = out_of_memory_message;
        return result;
    }
    try {
        result.keys.resize(cells.total());
        result.distances.resize(cells.total());
    } catch (...) {
        result.error = out_of_memory_message;
        return result;
    }
    std::size_t written = 0;
    for (std::size_t j = 0; j != count; ++j) {
        exact_offset_and_distance_t* const row = cells.at(j);
        std::size_t const within = cells.count(j);
        // Equal distances by key, as the range search of one query orders them.
        std::sort(row, row + within, [&](exact_offset_and_distance_t const& a, exact_offset_and_distance_t const& b) {
            return a.distance < b.distance || (a.distance == b.distance && live.keys[a.offset] < live.keys[b.offset]);
        });
        for (std::size_t i = 0; i != within; ++i, ++written) {
            result.keys[written] = live.keys[row[i].offset];
            result.distances[written] = row[i].distance;
        }
        result.starts[j + 1] = written;
    }
    return result;
}

} // namespace ostra::quorvex
