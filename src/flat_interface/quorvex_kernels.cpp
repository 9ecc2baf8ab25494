/*
 * Names and switches the kernel set that metrics use. The choice belongs to the whole process
 * rather than to one index, so no handle is taken.
 */
#include "engine/metrics/metric_kernels.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;

namespace {

constexpr char const unknown_kernels_message_[] = "Unknown kernel set!";
constexpr char const unsupported_kernels_message_[] = "Kernel set not supported by this processor!";

} // namespace

extern "C" {

QUORVEX_EXPORT char const* quorvex_kernels(quorvex_error_t*) { return active_kernel_set().name; }

QUORVEX_EXPORT void quorvex_change_kernels(char const* name, quorvex_error_t* error) {
    if (!name) {
        flat::report(error, flat::null_argument_message);
        return;
    }
    // Asking whether the name is known first lets the caller tell a misspelt name from a set this
    // processor cannot run.
    if (!kernel_set_known(name)) {
        flat::report(error, unknown_kernels_message_);
        return;
    }
    if (!change_kernel_set(name))
        flat::report(error, unsupported_kernels_message_);
}

} // extern "C"
