/*
 * Carries C calls that add, fetch, remove, rename and count vectors by key over to the engine's
 * index. Each call checks its pointers, enters the index's gate, runs one engine operation and
 * turns the outcome into an error text and a plain return value. Lookups enter as readers,
 * additions, removals and renames as writers, while reserving and clearing take the gate
 * exclusively.
 */
#include "engine/memory/platform/hardware_threads.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

extern "C" {

QUORVEX_EXPORT void quorvex_add(quorvex_index_t index, quorvex_key_t key, void const* vector,
                                quorvex_scalar_kind_t scalar_kind, quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || flat::refuses_null(vector, error))
        return;
    flat_index_t& dense = *index_of(index);
    flat::writer_call_t const call(dense.gate);
    // The scalar kind is known only at run time, so the generic lambda is compiled once per scalar
    // type and the tag supplies the element type for the cast. A false result means that no type
    // matched and nothing was added.
    bool const known = flat::dispatch_scalar(scalar_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        add_result_t result = dense.add(key, static_cast<scalar_t const*>(vector));
        flat::report(error, result.error);
    });
    if (!known)
        flat::report(error, unknown_scalar_message);
}

QUORVEX_EXPORT size_t quorvex_get(quorvex_index_t index, quorvex_key_t key, size_t count, void* vectors,
                                  quorvex_scalar_kind_t scalar_kind, quorvex_error_t* error) {
    // With a count of 0 the output pointer may be null, as nothing is to be written through it.
    if (flat::refuses_null(index, error) || (count != 0 && flat::refuses_null(vectors, error)))
        return 0;
    flat_index_t const& dense = *index_of(index);
    flat::reader_call_t const call(index_of(index)->gate);
    // Starts at 0 because an unknown scalar kind leaves it unassigned, and the function still
    // returns it.
    std::size_t written = 0;
    bool const known = flat::dispatch_scalar(scalar_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        written = dense.get(key, static_cast<scalar_t*>(vectors), count);
    });
    if (!known)
        flat::report(error, unknown_scalar_message);
    return written;
}

QUORVEX_EXPORT size_t quorvex_remove(quorvex_index_t index, quorvex_key_t key, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::writer_call_t const call(index_of(index)->gate);
    change_result_t result = index_of(index)->remove(key);
    // After a failure the engine's count is dropped for 0. A return of 0 therefore does not tell
    // an error from a call that changed nothing; the caller has to look at the error.
    return flat::report(error, result.error) ? 0 : result.changed_count;
}

QUORVEX_EXPORT size_t quorvex_rename(quorvex_index_t index, quorvex_key_t from, quorvex_key_t to,
                                     quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::writer_call_t const call(index_of(index)->gate);
    change_result_t result = index_of(index)->rename(from, to);
    return flat::report(error, result.error) ? 0 : result.changed_count;
}

QUORVEX_EXPORT size_t quorvex_remove_batch(quorvex_index_t index, quorvex_key_t const* keys, size_t count,
                                           quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || (count != 0 && flat::refuses_null(keys, error)))
        return 0;
    flat::writer_call_t const call(index_of(index)->gate);
    change_result_t result = index_of(index)->remove_batch(keys, count);
    return flat::report(error, result.error) ? 0 : result.changed_count;
}

QUORVEX_EXPORT size_t quorvex_rename_batch(quorvex_index_t index, quorvex_key_t const* from,
                                           quorvex_key_t const* to, size_t count, size_t* refused,
                                           quorvex_error_t* error) {
    if (flat::refuses_null(index, error) ||
        (count != 0 && (flat::refuses_null(from, error) || flat::refuses_null(to, error))))
        return 0;
    flat::writer_call_t const call(index_of(index)->gate);
    // Starting at count, one past the last valid position, marks that no single pair was refused.
    // With 3 pairs, a value of 1 after a failure names the second pair, while 3 means the failure
    // belongs to none of them.
    std::size_t position = count;
    change_result_t result = index_of(index)->rename_batch(from, to, count, position);
    if (!flat::report(error, result.error))
        return result.changed_count;
    // Written only when the batch failed on a particular pair. After success or any other failure
    // the caller's variable keeps its old value, so it should be set before the call.
    if (refused && position != count)
        *refused = position;
    return 0;
}

QUORVEX_EXPORT bool quorvex_contains(quorvex_index_t index, quorvex_key_t key, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return false;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->contains(key);
}

QUORVEX_EXPORT size_t quorvex_count(quorvex_index_t index, quorvex_key_t key, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->count(key);
}

QUORVEX_EXPORT void quorvex_reserve(quorvex_index_t index, size_t capacity, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    std::size_t const threads = hardware_threads();
    // The machine's thread count fills both remaining limits, so C callers choose the capacity
    // alone.
    if (!index_of(index)->try_reserve({capacity, threads, threads}))
        flat::report(error, out_of_memory_message);
}

QUORVEX_EXPORT void quorvex_clear(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    index_of(index)->clear();
}

} // extern "C"
