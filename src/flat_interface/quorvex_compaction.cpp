/*
 * Both entry points run the index's compaction while holding its gate as an exclusive call, then
 * pass the result's error on to the caller's error slot. They differ in the stop callback and its
 * state, which the second hands to the engine unchanged.
 */
#include "engine/memory/platform/hardware_threads.hpp"
#include "flat_interface/call_guard.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::index_of;

extern "C" {

QUORVEX_EXPORT void quorvex_compact(quorvex_index_t index, size_t threads, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    // A thread count of 0 is replaced by what hardware_threads() gives.
    compaction_result_t result = index_of(index)->compact(threads ? threads : hardware_threads());
    flat::report(error, result.error);
}

QUORVEX_EXPORT void quorvex_compact_stoppable(quorvex_index_t index, size_t threads, quorvex_stop_t stop,
                                              void* state, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    compaction_result_t result = index_of(index)->compact(threads ? threads : hardware_threads(), stop, state);
    flat::report(error, result.error);
}

} // extern "C"
