/*
 * Moves whole indexes to and from files and memory, and reads the header of a stored one without
 * loading it. Saving and measuring hold the index's gate as a snapshot, while loading and viewing
 * hold it exclusively because they replace what the index contains. Probing involves no index and
 * so no gate. Engine errors are passed on through the error argument.
 */
#include <cstdlib>

#include "engine/dense/dense_metadata.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/kind_mapping.hpp"
#include "flat_interface/quorvex.h"

// Save, load and view from files and buffers, the stream length, and header
// probing: each a thin shell over one dense-index operation.

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

namespace {

/// Hands the result's message out; true when there was one.
bool report_(quorvex_error_t* error, serialization_result_t& result) noexcept {
    return flat::report(error, result.error);
}

/// A NULL buffer is refused only when it claims bytes.
bool is_missing_(void const* buffer, std::size_t length) noexcept { return !buffer && length != 0; }

/// Fills `options` from a probe's header bytes, also those of a failed probe.
void fill_options_(index_dense_metadata_result_t& probed, quorvex_init_options_t* options) noexcept {
    index_dense_head_t const& head = probed.header;
    // The header's kinds are engine values and are mapped to the C enumerations. The null metric
    // sends quorvex_init down its built-in path if these options are passed on to it.
    options->metric_kind = flat::metric_kind_to_flat(head.metric_kind);
    options->metric = nullptr;
    options->scalar_kind =
        flat::scalar_kind_to_flat(static_cast<scalar_kind_t>(static_cast<std::uint8_t>(head.scalar_kind)));
    options->dimensions = static_cast<std::size_t>(static_cast<std::uint64_t>(head.dimensions));
    // These settings are not taken from the header. They are cleared so that nothing the caller's
    // struct held before the call is mistaken for a probed value.
    options->connectivity = 0;
    options->expansion_add = 0;
    options->expansion_search = 0;
    options->multi = static_cast<std::uint8_t>(head.multi) != 0;
}

} // namespace

extern "C" {

QUORVEX_EXPORT size_t quorvex_serialized_length(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    // The length holds only while the snapshot does. An addition made between this call and
    // quorvex_save_buffer can make the buffer too short, so callers must keep additions out in
    // between or use quorvex_save_to_new_buffer.
    flat::snapshot_call_t const call(index_of(index)->gate);
    return index_of(index)->serialized_length();
}

QUORVEX_EXPORT void quorvex_save(quorvex_index_t index, char const* path, quorvex_error_t* error) {
    // The checks stop at the first null, so a missing index is reported ahead of a missing path.
    if (flat::refuses_null(index, error) || flat::refuses_null(path, error))
        return;
    flat::snapshot_call_t const call(index_of(index)->gate);
    serialization_result_t result = index_of(index)->save(path);
    report_(error, result);
}

QUORVEX_EXPORT void quorvex_load(quorvex_index_t index, char const* path, quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || flat::refuses_null(path, error))
        return;
    // Loading replaces the index's contents, so it must wait for running calls and keep new ones
    // out, where saving needs only a snapshot.
    flat::exclusive_call_t const call(index_of(index)->gate);
    serialization_result_t result = index_of(index)->load(path);
    report_(error, result);
}

QUORVEX_EXPORT void quorvex_view(quorvex_index_t index, char const* path, quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || flat::refuses_null(path, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    // The mapping is built as a temporary and handed over to the index, so the caller has nothing
    // to close.
    serialization_result_t result = index_of(index)->view(memory_mapped_file_t(path));
    report_(error, result);
}

QUORVEX_EXPORT void quorvex_save_buffer(quorvex_index_t index, void* buffer, size_t length, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    // A null buffer with a length of 0 passes this test and is left for the engine to judge.
    if (is_missing_(buffer, length))
        return flat::report(error, flat::null_argument_message);
    flat::snapshot_call_t const call(index_of(index)->gate);
    serialization_result_t result = index_of(index)->save_to_buffer(buffer, length);
    report_(error, result);
}

QUORVEX_EXPORT void quorvex_save_to_new_buffer(quorvex_index_t index, void** buffer, size_t* length,
                                              quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || flat::refuses_null(buffer, error) || flat::refuses_null(length, error))
        return;
    // Measuring and writing under one snapshot: no addition lands between.
    flat::snapshot_call_t const call(index_of(index)->gate);
    std::size_t const needed = index_of(index)->serialized_length();
    // The memory must come from malloc because quorvex_free_buffer releases it with free; changing
    // one means changing the other.
    void* const bytes = std::malloc(needed);
    if (!bytes)
        return flat::report(error, out_of_memory_message);
    serialization_result_t result = index_of(index)->save_to_buffer(bytes, needed);
    // On failure the bytes are released here and the caller's buffer and length keep their old
    // values. They are set only after a complete save, which is when ownership passes to the
    // caller.
    if (report_(error, result)) {
        std::free(bytes);
        return;
    }
    *buffer = bytes;
    *length = needed;
}

// Meant for memory from quorvex_save_to_new_buffer, and it must be called once for each such
// buffer. Null is accepted, since free ignores it.
QUORVEX_EXPORT void quorvex_free_buffer(void* buffer, quorvex_error_t*) { std::free(buffer); }

QUORVEX_EXPORT void quorvex_load_buffer(quorvex_index_t index, void const* buffer, size_t length,
                                        quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    if (is_missing_(buffer, length))
        return flat::report(error, flat::null_argument_message);
    flat::exclusive_call_t const call(index_of(index)->gate);
    serialization_result_t result = index_of(index)->load_from_buffer(buffer, length);
    report_(error, result);
}

QUORVEX_EXPORT void quorvex_view_buffer(quorvex_index_t index, void const* buffer, size_t length,
                                        quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    if (is_missing_(buffer, length))
        return flat::report(error, flat::null_argument_message);
    flat::exclusive_call_t const call(index_of(index)->gate);
    // The view only reads; the borrowed form takes a writable address because
    // a mapping of its own would be writable by its owner.
    memory_mapped_file_t borrowed(static_cast<std::byte*>(const_cast<void*>(buffer)), length);
    // No bytes are copied here: the index is given an object that refers to the caller's memory.
    // The buffer must therefore stay alive and unchanged for as long as the index views it.
    serialization_result_t result = index_of(index)->view(std::move(borrowed));
    report_(error, result);
}

QUORVEX_EXPORT void quorvex_metadata(char const* path, quorvex_init_options_t* options, quorvex_error_t* error) {
    if (!path || !options)
        return flat::report(error, flat::null_argument_message);
    index_dense_metadata_result_t probed = index_dense_metadata_from_path(path);
    // The options are overwritten before the error is reported, so after a failed probe they no
    // longer hold the caller's values. Check the error before using them.
    fill_options_(probed, options);
    flat::report(error, probed.error);
}

QUORVEX_EXPORT void quorvex_metadata_buffer(void const* buffer, size_t length, quorvex_init_options_t* options,
                                            quorvex_error_t* error) {
    // The options are required whatever the length, while the buffer may be null if the length is
    // 0.
    if (is_missing_(buffer, length) || !options)
        return flat::report(error, flat::null_argument_message);
    memory_mapped_file_t borrowed(static_cast<std::byte*>(const_cast<void*>(buffer)), length);
    index_dense_metadata_result_t probed = index_dense_metadata_from_buffer(std::move(borrowed));
    // Only plain values are copied into the options, so the buffer is not needed once the call
    // returns, unlike with a view.
    fill_options_(probed, options);
    flat::report(error, probed.error);
}

} // extern "C"
