#include "engine/memory/hardware_threads.hpp"
#include "flat_interface/call_guard.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

extern "C" {

QUORVEX_EXPORT void quorvex_add_batch_stoppable(quorvex_index_t index, quorvex_key_t const* keys,
                                                void const* vectors, size_t count, size_t stride,
                                                quorvex_scalar_kind_t vector_kind, size_t threads,
                                                quorvex_batch_progress_t progress, void* state,
                                                quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    if (count != 0 && (flat::refuses_null(keys, error) || flat::refuses_null(vectors, error)))
        return;
    flat_index_t& dense = *index_of(index);
    flat::exclusive_call_t const call(dense.gate);
    bool const known = flat::dispatch_scalar(vector_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        ostra::quorvex::error_t added = dense.add_batch<scalar_t>(
            keys, vectors, count, stride, threads ? threads : hardware_threads(),
            [&](std::size_t done) noexcept { return !progress || progress(state, done) == 0; });
        flat::report(error, added);
    });
    if (!known)
        flat::report(error, unknown_scalar_message);
}

QUORVEX_EXPORT void quorvex_add_batch(quorvex_index_t index, quorvex_key_t const* keys, void const* vectors,
                                      size_t count, size_t stride, quorvex_scalar_kind_t vector_kind,
                                      size_t threads, quorvex_error_t* error) {
    quorvex_add_batch_stoppable(index, keys, vectors, count, stride, vector_kind, threads, nullptr, nullptr, error);
}

QUORVEX_EXPORT void quorvex_add_batch_read(quorvex_index_t index, quorvex_key_t const* keys, size_t count,
                                           quorvex_batch_row_reader_t read, void* read_state,
                                           quorvex_scalar_kind_t vector_kind, size_t threads,
                                           quorvex_batch_progress_t progress, void* state,
                                           quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    if (count != 0 && flat::refuses_null(keys, error))
        return;
    if (count != 0 && !read) {
        flat::report(error, flat::null_argument_message);
        return;
    }
    flat_index_t& dense = *index_of(index);
    flat::exclusive_call_t const call(dense.gate);
    bool const known = flat::dispatch_scalar(vector_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        ostra::quorvex::error_t added = dense.add_batch_read<scalar_t>(
            keys, read, read_state, count, threads ? threads : hardware_threads(),
            [&](std::size_t done) noexcept { return !progress || progress(state, done) == 0; });
        flat::report(error, added);
    });
    if (!known)
        flat::report(error, unknown_scalar_message);
}

} // extern "C"
