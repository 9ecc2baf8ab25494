/*
 * Searches a dataset in the caller's memory by brute force, with row offsets serving as the keys
 * of the hits. One entry point writes a fixed number of nearest rows per query into strided
 * tables; the other collects the hits within a radius into two packed arrays made here and handed
 * to the caller. Both build the metric first, then check pointers, run exact_search_t and copy its
 * results out.
 */
#include <cstdint>
#include <cstring>

#include "engine/memory/platform/hardware_threads.hpp"
#include "engine/metrics/exact_search.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/hit_arrays.hpp"
#include "flat_interface/kind_mapping.hpp"
#include "flat_interface/missing_cell.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;

namespace {

// The row offset is in bytes while the rank counts values. The caller may choose a stride that
// leaves a cell misaligned, so the value is copied bytewise instead of being assigned through a
// typed pointer.
template <typename value_at> void write_(void* base, std::size_t row_offset, std::size_t rank, value_at value) {
    std::memcpy(static_cast<unsigned char*>(base) + row_offset + rank * sizeof(value_at), &value, sizeof value);
}

} // namespace

extern "C" {

QUORVEX_EXPORT void quorvex_exact_search(void const* dataset, size_t dataset_count, size_t dataset_stride,
                                         void const* queries, size_t queries_count, size_t queries_stride,
                                         quorvex_scalar_kind_t scalar_kind, size_t dimensions,
                                         quorvex_metric_kind_t metric_kind, size_t wanted_count, size_t threads,
                                         quorvex_key_t* keys, size_t keys_stride, quorvex_distance_t* distances,
                                         size_t distances_stride, quorvex_error_t* error) {
    metric_punned_t const metric = metric_punned_t::builtin(dimensions, flat::metric_kind_to_internal(metric_kind),
                                                            flat::scalar_kind_to_internal(scalar_kind));
    if (!metric.usable()) {
        flat::report(error, flat::unknown_metric_message);
        return;
    }
    // Leaving before the pointer checks lets empty inputs come with null pointers. The output
    // cells stay as they were, even when wanted_count is not 0.
    if (dataset_count == 0 || queries_count == 0)
        return;
    bool const reads_vectors = metric.bytes_per_vector() != 0;
    if ((reads_vectors && (!dataset || !queries)) || (wanted_count != 0 && (!keys || !distances))) {
        flat::report(error, flat::null_argument_message);
        return;
    }

    // No query can have more hits than there are rows: with 10 wanted from 4 rows, the search is
    // asked for 4 and ranks 4 to 9 are padded below.
    std::size_t const found_count = wanted_count < dataset_count ? wanted_count : dataset_count;
    exact_search_results_t const results =
        exact_search_t{}({dataset, dataset_count, dataset_stride}, {queries, queries_count, queries_stride},
                         found_count, metric, threads ? threads : hardware_threads());
    if (!results) {
        flat::report(error, "Out of memory, allocating a temporary buffer for batch results");
        return;
    }

    for (std::size_t j = 0; j != queries_count; ++j) {
        exact_offset_and_distance_t const* const row = results.at(j);
        for (std::size_t r = 0; r != found_count; ++r) {
            write_<quorvex_key_t>(keys, j * keys_stride, r, row[r].offset);
            write_<quorvex_distance_t>(distances, j * distances_stride, r, row[r].distance);
        }
        // Key 0 is also the offset of the first dataset row, so the key alone does not tell a
        // padded cell from a hit.
        for (std::size_t r = found_count; r != wanted_count; ++r) {
            write_<quorvex_key_t>(keys, j * keys_stride, r, 0);
            flat::write_missing_distance(reinterpret_cast<unsigned char*>(distances) + j * distances_stride +
                                         r * sizeof(quorvex_distance_t));
        }
    }
}

QUORVEX_EXPORT void quorvex_exact_search_radius(void const* dataset, size_t dataset_count, size_t dataset_stride,
                                                void const* queries, size_t queries_count, size_t queries_stride,
                                                quorvex_scalar_kind_t scalar_kind, size_t dimensions,
                                                quorvex_metric_kind_t metric_kind, quorvex_distance_t radius,
                                                size_t threads, size_t* starts, quorvex_key_t** keys,
                                                quorvex_distance_t** distances, quorvex_error_t* error) {
    metric_punned_t const metric = metric_punned_t::builtin(dimensions, flat::metric_kind_to_internal(metric_kind),
                                                            flat::scalar_kind_to_internal(scalar_kind));
    if (!metric.usable()) {
        flat::report(error, flat::unknown_metric_message);
        return;
    }
    // Empty inputs do not return early here, because the starts must still be filled and the two
    // arrays handed out.
    bool const reads_vectors = metric.bytes_per_vector() != 0 && dataset_count != 0 && queries_count != 0;
    if ((reads_vectors && (!dataset || !queries)) || !starts || !keys || !distances) {
        flat::report(error, flat::null_argument_message);
        return;
    }
    exact_radius_results_t const results =
        exact_search_t{}.within({dataset, dataset_count, dataset_stride}, {queries, queries_count, queries_stride},
                                radius, metric, threads ? threads : hardware_threads());
    flat::hit_arrays_t hits;
    // One allocation request covers the hits of all queries together. On failure, neither the
    // starts nor the caller's two pointers have been touched.
    if (!results || !hits.allocate(results.total())) {
        flat::report(error, out_of_memory_message);
        return;
    }
    // The starts need room for queries_count + 1 entries, and the hits of query j lie from
    // starts[j] up to, but not including, starts[j + 1]. Counts of 2, 0 and 3 give starts 0, 2, 2,
    // 5.
    std::size_t written = 0;
    starts[0] = 0;
    for (std::size_t j = 0; j != queries_count; ++j) {
        exact_offset_and_distance_t const* const row = results.at(j);
        for (std::size_t i = 0, within = results.count(j); i != within; ++i, ++written) {
            hits.keys()[written] = row[i].offset;
            hits.distances()[written] = row[i].distance;
        }
        starts[j + 1] = written;
    }
    // Handing out comes last, when the arrays are completely filled.
    hits.hand_out(keys, distances);
}

} // extern "C"
