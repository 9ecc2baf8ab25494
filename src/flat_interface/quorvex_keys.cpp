/*
 * Copies an index's keys into the caller's array and returns how many distinct keys there are, or
 * 0 after an error.
 */
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::index_of;

extern "C" {

QUORVEX_EXPORT size_t quorvex_keys(quorvex_index_t index, quorvex_key_t* keys, size_t capacity,
                                   quorvex_error_t* error) {
    // A null array is accepted with a capacity of 0, which allows a call just for the count.
    if (!index || (!keys && capacity != 0)) {
        flat::report(error, flat::null_argument_message);
        return 0;
    }
    key_listing_result_t result = index_of(index)->keys(keys, capacity);
    return flat::report(error, result.error) ? 0 : result.distinct_count;
}

} // extern "C"
