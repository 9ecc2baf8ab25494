/*
 * Adds many vectors to an index in one call through a C interface, with rows taken either from a
 * strided block of memory or from a caller's reader callback. The entry points check their
 * pointers first, then share one helper that enters the index's gate, turns the runtime scalar
 * kind into a compile-time type and runs the matching templated add. Outcomes go back through the
 * error argument, since the functions return nothing.
 */
#include "engine/memory/platform/hardware_threads.hpp"
#include "flat_interface/call_guard.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

namespace {

/// Runs `add(dense, tag, between_rounds)` for the scalar type of
/// `vector_kind` as an exclusive call and reports what it returns.
template <typename add_at>
void add_batch_of_kind_(quorvex_index_t index, quorvex_scalar_kind_t vector_kind, quorvex_batch_progress_t progress,
                        void* state, quorvex_error_t* error, add_at&& add) {
    // The handle is dereferenced unchecked, so callers must refuse a null index first.
    flat_index_t& dense = *index_of(index);
    // Held until return, so progress calls made during the add run inside the exclusive call.
    flat::exclusive_call_t const call(dense.gate);
    // Zero from the callback yields true and any other value false; a null callback yields true.
    // Because of noexcept, an exception escaping the callback terminates the process.
    auto const between_rounds = [&](std::size_t done) noexcept { return !progress || progress(state, done) == 0; };
    bool const known = flat::dispatch_scalar(vector_kind, [&](auto tag) {
        ostra::quorvex::error_t added = add(dense, tag, between_rounds);
        flat::report(error, added);
    });
    if (!known)
        flat::report(error, unknown_scalar_message);
}

} // namespace

extern "C" {

QUORVEX_EXPORT void quorvex_add_batch_stoppable(quorvex_index_t index, quorvex_key_t const* keys,
                                                void const* vectors, size_t count, size_t stride,
                                                quorvex_scalar_kind_t vector_kind, size_t threads,
                                                quorvex_batch_progress_t progress, void* state,
                                                quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    // An empty batch may pass null pointers. It still goes on to the helper, so an unknown scalar
    // kind is reported even when count is 0.
    if (count != 0 && (flat::refuses_null(keys, error) || flat::refuses_null(vectors, error)))
        return;
    add_batch_of_kind_(index, vector_kind, progress, state, error, [&](auto& dense, auto tag, auto& between_rounds) {
        using scalar_t = typename decltype(tag)::type;
        // A threads value of 0 selects hardware_threads(), while 4 is passed on as 4.
        return dense.template add_batch<scalar_t>(keys, vectors, count, stride,
                                                  threads ? threads : hardware_threads(), between_rounds);
    });
}

QUORVEX_EXPORT void quorvex_add_batch(quorvex_index_t index, quorvex_key_t const* keys, void const* vectors,
                                      size_t count, size_t stride, quorvex_scalar_kind_t vector_kind,
                                      size_t threads, quorvex_error_t* error) {
    // Without a progress callback, between_rounds is true every time, so the caller has no way to
    // stop the batch.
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
    // A reader is required only when there are rows; read_state is passed on unchecked, so null is
    // allowed here.
    if (count != 0 && !read) {
        flat::report(error, flat::null_argument_message);
        return;
    }
    add_batch_of_kind_(index, vector_kind, progress, state, error, [&](auto& dense, auto tag, auto& between_rounds) {
        using scalar_t = typename decltype(tag)::type;
        return dense.template add_batch_read<scalar_t>(keys, read, read_state, count,
                                                       threads ? threads : hardware_threads(), between_rounds);
    });
}

} // extern "C"
