#include "engine/memory/hardware_threads.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::index_of;

extern "C" {

QUORVEX_EXPORT void quorvex_compact(quorvex_index_t index, size_t threads, quorvex_error_t* error) {
    if (!index) {
        flat::report(error, flat::null_argument_message);
        return;
    }
    compaction_result_t result = index_of(index)->compact(threads ? threads : hardware_threads());
    flat::report(error, result.error);
}

} // extern "C"
