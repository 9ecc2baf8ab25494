#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/missing_cell.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

namespace {

/// Runs the search and writes exactly `count` cells; the results are copied
/// before the record gives its thread id back.
std::size_t search_into_(quorvex_index_t index, void const* query, quorvex_scalar_kind_t scalar_kind,
                         std::size_t count, quorvex_filter_t filter, void* state, quorvex_key_t* keys,
                         quorvex_distance_t* distances, quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || flat::refuses_null(query, error) ||
        (count != 0 && (flat::refuses_null(keys, error) || flat::refuses_null(distances, error))))
        return 0;
    flat_index_t const& dense = *index_of(index);
    flat::reader_call_t const call(index_of(index)->gate);
    std::size_t found = 0;
    bool failed = false;
    bool const known = flat::dispatch_scalar(scalar_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        auto const* typed = static_cast<scalar_t const*>(query);
        flat_index_t::search_result_t result =
            filter ? dense.filtered_search(typed, count, filter, state) : dense.search(typed, count);
        if (flat::report(error, result.error)) {
            failed = true;
            return;
        }
        found = result.dump_to(keys, distances);
    });
    if (!known) {
        flat::report(error, unknown_scalar_message);
        return 0;
    }
    if (failed)
        return 0;
    for (std::size_t i = found; i < count; ++i) {
        keys[i] = 0;
        flat::write_missing_distance(distances + i);
    }
    return found;
}

} // namespace

extern "C" {

QUORVEX_EXPORT size_t quorvex_search(quorvex_index_t index, void const* query, quorvex_scalar_kind_t scalar_kind,
                                     size_t count, quorvex_key_t* keys, quorvex_distance_t* distances,
                                     quorvex_error_t* error) {
    return search_into_(index, query, scalar_kind, count, nullptr, nullptr, keys, distances, error);
}

QUORVEX_EXPORT size_t quorvex_filtered_search(quorvex_index_t index, void const* query,
                                              quorvex_scalar_kind_t scalar_kind, size_t count,
                                              quorvex_filter_t filter, void* state, quorvex_key_t* keys,
                                              quorvex_distance_t* distances, quorvex_error_t* error) {
    return search_into_(index, query, scalar_kind, count, filter, state, keys, distances, error);
}

} // extern "C"
