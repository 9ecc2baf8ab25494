
/*
 * Runs exact searches over the vectors an index holds, again with a fixed number of hits or with a
 * radius. Both check their pointers, enter the index's gate as a snapshot call, and let
 * dispatch_scalar choose the element type for the untyped queries. The first has the engine write
 * into the caller's tables and pads the rest; the second copies the engine's vectors into arrays
 * that the caller receives.
 */
#include "engine/memory/platform/hardware_threads.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/hit_arrays.hpp"
#include "flat_interface/missing_cell.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

extern "C" {

QUORVEX_EXPORT size_t quorvex_exact_search_stored(quorvex_index_t index, void const* queries,
                                                  size_t queries_count, size_t queries_stride,
                                                  quorvex_scalar_kind_t scalar_kind, size_t wanted_count,
                                                  size_t threads, quorvex_key_t* keys, size_t keys_stride,
                                                  quorvex_distance_t* distances, size_t distances_stride,
                                                  quorvex_error_t* error) {
    // The queries may be null when there are none, and the output tables may be null when nothing
    // is wanted.
    if (flat::refuses_null(index, error) || (queries_count != 0 && flat::refuses_null(queries, error)) ||
        (wanted_count != 0 && (flat::refuses_null(keys, error) || flat::refuses_null(distances, error))))
        return 0;
    flat_index_t const& dense = *index_of(index);
    // The gate is a member of the index, so the null check must come first. The call object lives
    // until the function returns, which keeps the padding inside the call as well.
    flat::snapshot_call_t const call(index_of(index)->gate);
    std::size_t found = 0;
    bool failed = false;
    // The return value says only whether the scalar kind was known, so the search's own outcome
    // leaves the lambda through `failed` and `found`.
    bool const known = flat::dispatch_scalar(scalar_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        stored_exact_result_t result =
            dense.exact_search(static_cast<scalar_t const*>(queries), queries_count, queries_stride, wanted_count,
                               threads ? threads : hardware_threads(), keys, keys_stride, distances,
                               distances_stride);
        failed = flat::report(error, result.error);
        found = result.found_count;
    });
    if (!known) {
        flat::report(error, unknown_scalar_message);
        return 0;
    }
    if (failed)
        return 0;
    // There is one found count for the whole batch, so the same ranks are padded in every row:
    // with 5 wanted and 3 found, ranks 3 and 4.
    for (std::size_t j = 0; j != queries_count; ++j)
        for (std::size_t r = found; r < wanted_count; ++r) {
            // The stride is in bytes and is added before the cast, while r then steps in whole
            // keys. The key is stored through a typed pointer, so rows must start at addresses
            // aligned for quorvex_key_t.
            quorvex_key_t* const key =
                reinterpret_cast<quorvex_key_t*>(reinterpret_cast<unsigned char*>(keys) + j * keys_stride) + r;
            *key = 0;
            flat::write_missing_distance(reinterpret_cast<unsigned char*>(distances) + j * distances_stride +
                                         r * sizeof(quorvex_distance_t));
        }
    return found;
}

QUORVEX_EXPORT void quorvex_exact_search_radius_stored(quorvex_index_t index, void const* queries,
                                                       size_t queries_count, size_t queries_stride,
                                                       quorvex_scalar_kind_t scalar_kind, quorvex_distance_t radius,
                                                       size_t threads, size_t* starts, quorvex_key_t** keys,
                                                       quorvex_distance_t** distances, quorvex_error_t* error) {
    // The three outputs are required even without queries, since starts[0] is written in that case
    // too.
    if (flat::refuses_null(index, error) || (queries_count != 0 && flat::refuses_null(queries, error)) ||
        flat::refuses_null(starts, error) || flat::refuses_null(keys, error) || flat::refuses_null(distances, error))
        return;
    flat_index_t const& dense = *index_of(index);
    flat::snapshot_call_t const call(index_of(index)->gate);
    bool const known = flat::dispatch_scalar(scalar_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        stored_radius_result_t result = dense.exact_search_radius(
            static_cast<scalar_t const*>(queries), queries_count, queries_stride, radius,
            threads ? threads : hardware_threads());
        if (flat::report(error, result.error))
            return;
        flat::hit_arrays_t hits;
        // The result's vectors end with this lambda, so the hits are copied into arrays that can
        // outlive it.
        if (!hits.allocate(result.keys.size())) {
            flat::report(error, out_of_memory_message);
            return;
        }
        for (std::size_t i = 0; i != result.keys.size(); ++i) {
            hits.keys()[i] = result.keys[i];
            hits.distances()[i] = result.distances[i];
        }
        // The bound is inclusive because the starts hold one entry more than there are queries,
        // the last being the end of the final query's hits. They are written after the allocation,
        // so running out of memory leaves them untouched.
        for (std::size_t j = 0; j <= queries_count; ++j)
            starts[j] = result.starts[j];
        hits.hand_out(keys, distances);
    });
    if (!known)
        flat::report(error, unknown_scalar_message);
}

} // extern "C"
