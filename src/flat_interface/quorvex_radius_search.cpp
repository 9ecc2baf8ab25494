/*
 * Finds the stored entries within a radius of one query and writes hits into the caller's arrays.
 * The call without options forwards to the one with options, which checks pointers, enters the
 * gate as a reader and dispatches on the scalar kind.
 */
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"
#include "flat_interface/search_options.hpp"

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

extern "C" {

QUORVEX_EXPORT size_t quorvex_search_radius_with_options(quorvex_index_t index, void const* query,
                                                         quorvex_scalar_kind_t scalar_kind,
                                                         quorvex_distance_t radius, bool exact, size_t capacity,
                                                         quorvex_search_options_t const* options,
                                                         quorvex_key_t* keys, quorvex_distance_t* distances,
                                                         quorvex_error_t* error) {
    // With a capacity of 0 there is no room for hits, so the two arrays may be null.
    if (flat::refuses_null(index, error) || flat::refuses_null(query, error) ||
        (capacity != 0 && (flat::refuses_null(keys, error) || flat::refuses_null(distances, error))))
        return 0;
    flat_index_t const& dense = *index_of(index);
    flat::reader_call_t const call(index_of(index)->gate);
    // This stays 0 unless the search ends without an error, so a failure and an unknown scalar
    // kind both return 0, as does a search without hits. The error slot tells them apart.
    std::size_t found = 0;
    bool const known = flat::dispatch_scalar(scalar_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        // The engine receives the capacity and writes the arrays itself. Its found count is passed
        // on without being clamped here, and cells beyond the hits are not padded, unlike in
        // quorvex_search.
        radius_search_result_t result =
            dense.search_radius(static_cast<scalar_t const*>(query), radius, exact, keys, distances, capacity,
                                flat::search_options_of(options));
        if (!flat::report(error, result.error))
            found = result.found_count;
    });
    if (!known)
        flat::report(error, unknown_scalar_message);
    return found;
}

QUORVEX_EXPORT size_t quorvex_search_radius(quorvex_index_t index, void const* query,
                                            quorvex_scalar_kind_t scalar_kind, quorvex_distance_t radius,
                                            bool exact, size_t capacity, quorvex_key_t* keys,
                                            quorvex_distance_t* distances, quorvex_error_t* error) {
    return quorvex_search_radius_with_options(index, query, scalar_kind, radius, exact, capacity, nullptr, keys,
                                              distances, error);
}

} // extern "C"
