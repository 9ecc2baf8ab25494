#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/dense/dense_verification.hpp"
#include "engine/dense/index_dense.hpp"
#include "engine/memory/aligned_allocator.hpp"
#include "engine/memory/io/digest_file.hpp"
#include "engine/memory/io/file_streams.hpp"
#include "engine/memory/platform/hardware_threads.hpp"
#include "engine/memory/io/replacing_file.hpp"
#include "engine/memory/io/stream_digest.hpp"
#include "engine/version.hpp"

// Saving a dense index as one stream (the vectors matrix, the 64-byte dense
// header, the graph block), measuring it, and loading it back from a reader,
// a file or a buffer. The steps shared with viewing (header checks, adopting
// the header, rebuilding keys and thread ids) live here too.

namespace ostra::quorvex {

std::size_t index_dense_t::serialized_length() const noexcept {
    std::size_t const rows = graph_ ? graph_->size() : 0;
    std::size_t const graph_bytes = graph_ ? graph_->serialized_length() : graph_header_bytes;
    return 8 + rows * bytes_per_vector() + dense_head_bytes + graph_bytes;
}

serialization_result_t index_dense_t::serialize_into(byte_output_ref_t output) const noexcept {
    serialization_result_t result;
    std::size_t const rows = graph_ ? graph_->size() : 0;
    std::size_t const cols = bytes_per_vector();
    // The counts are 32-bit: a larger vector cannot be described.
    if (cols > std::numeric_limits<std::uint32_t>::max()) {
        result.error = detail::stream_write_message;
        return result;
    }
    std::byte counts[8];
    detail::store_little_endian(counts, static_cast<std::uint32_t>(rows));
    detail::store_little_endian(counts + 4, static_cast<std::uint32_t>(cols));
    if (!output(counts, sizeof(counts))) {
        result.error = detail::stream_write_message;
        return result;
    }
    if (cols != 0)
        for (std::size_t slot = 0; slot != rows; ++slot) {
            // Every slot below the node count has its vector unless an
            // insertion is still running, which saving must not overlap; a
            // missing one is written as zeros rather than read from nowhere.
            static constexpr std::byte zeros[4096] = {};
            std::byte const* vector = vectors_.vector_at(static_cast<slot_t>(slot));
            bool written = true;
            if (vector)
                written = output(vector, cols);
            else
                for (std::size_t done = 0; written && done < cols; done += sizeof(zeros))
                    written = output(zeros, (std::min)(sizeof(zeros), cols - done));
            if (!written) {
                result.error = detail::stream_write_message;
                return result;
            }
        }

    std::byte head_bytes[dense_head_bytes] = {};
    index_dense_head_t head(head_bytes);
    std::memcpy(head.magic, dense_magic, dense_magic_bytes);
    head.version_major = static_cast<std::uint16_t>(version_major);
    head.version_minor = static_cast<std::uint16_t>(version_minor);
    head.version_patch = static_cast<std::uint16_t>(version_patch);
    head.metric_kind = vector_metric_.metric_kind();
    head.scalar_kind = static_cast<std::uint8_t>(vector_metric_.scalar_kind());
    head.key_kind = dense_key_kind_code;
    head.slot_kind = dense_slot_kind_code;
    std::size_t const present = size();
    head.present_count = present;
    head.removed_count = rows - present;
    head.dimensions = dimensions();
    head.multi = dense_config_.multi ? 1 : 0;
    if (!output(head_bytes, dense_head_bytes)) {
        result.error = detail::stream_write_message;
        return result;
    }

    if (graph_)
        return graph_->save_to_stream(output);
    // A shell has no graph: it is saved as an empty one of its configuration.
    detail::graph_header_t empty;
    empty.connectivity = dense_config_.connectivity;
    empty.base_connectivity = dense_config_.base_connectivity;
    empty.top_level = std::numeric_limits<std::uint64_t>::max();
    std::byte empty_bytes[graph_header_bytes];
    empty.encode(empty_bytes);
    if (!output(empty_bytes, graph_header_bytes))
        result.error = detail::graph_header_write_message;
    return result;
}

serialization_result_t index_dense_t::save(char const* path) const noexcept {
    serialization_result_t result;
    replacing_file_t file(path);
    if (error_t error = file.open()) {
        result.error = error.release();
        return result;
    }
    // The platform's reason (a full disk, a file size limit) says more than
    // the stream's message for the part that failed.
    char const* reason = nullptr;
    stream_digest_t digest;
    result = serialize_into([&](void const* bytes, std::size_t length) noexcept {
        reason = file.write(bytes, length).release();
        if (reason)
            return false;
        digest.update(bytes, length);
        return true;
    });
    if (result.error) {
        if (reason) {
            result.error.dismiss();
            result.error = reason;
        }
        return result;
    }
    if (error_t error = commit_with_digest(file, path, {digest.bytes(), digest.value()}))
        result.error = error.release();
    return result;
}

serialization_result_t index_dense_t::save_to_buffer(void* buffer, std::size_t length) const
    noexcept {
    std::byte* const target = buffer ? static_cast<std::byte*>(buffer) : nullptr;
    std::size_t const capacity = target ? length : 0;
    std::size_t used = 0;
    return serialize_into([&](void const* bytes, std::size_t count) noexcept {
        if (count == 0)
            return true;
        if (count > capacity - used)
            return false;
        std::memcpy(target + used, bytes, count);
        used += count;
        return true;
    });
}

serialization_result_t index_dense_t::deserialize_from(byte_input_ref_t input,
                                                       index_dense_serialization_config_t config,
                                                       std::size_t stream_bytes) noexcept {
    serialization_result_t result = deserialize_steps_(input, config, stream_bytes);
    // A refused stream may have left a graph beside a shorter vector table;
    // an empty index is safe for whatever the caller does next.
    if (result.error)
        reset();
    return result;
}

serialization_result_t index_dense_t::deserialize_steps_(byte_input_ref_t input,
                                                         index_dense_serialization_config_t config,
                                                         std::size_t stream_bytes) noexcept {
    serialization_result_t result;
    index_limits_t const remembered = begin_rebuild_();

    // Counts what was delivered, so that every count read later is checked
    // against the bytes that can still come.
    std::size_t consumed = 0;
    auto read = [&](void* buffer, std::size_t length) noexcept {
        if (length == 0)
            return true;
        if (length > stream_bytes - consumed || !input(buffer, length))
            return false;
        consumed += length;
        return true;
    };

    std::size_t rows = 0, cols = 0;
    if (!config.vectors_excluded) {
        std::byte counts[16];
        std::size_t const counts_bytes = config.wide_dimensions ? 16 : 8;
        if (!read(counts, counts_bytes)) {
            result.error =
                config.wide_dimensions ? detail::wide_matrix_counts_read_message : detail::matrix_counts_read_message;
            return result;
        }
        if (config.wide_dimensions) {
            rows = detail::load_little_endian<std::uint64_t>(counts);
            cols = detail::load_little_endian<std::uint64_t>(counts + 8);
        } else {
            rows = detail::load_little_endian<std::uint32_t>(counts);
            cols = detail::load_little_endian<std::uint32_t>(counts + 4);
        }
        // A matrix the stream cannot hold would fail to arrive; refusing it
        // first keeps the address table from being sized by it. Anything cut
        // after the matrix is left to the step that reads it.
        std::size_t matrix_bytes = 0;
        if (!detail::checked_multiply(rows, cols, matrix_bytes) || matrix_bytes > stream_bytes - consumed) {
            result.error = detail::vectors_read_message;
            return result;
        }
        // Rows of empty vectors take no bytes, so only a graph of as many
        // nodes vouches for their count: their table waits for it.
        if (cols != 0 && !vectors_.allocate_slots(rows)) {
            result.error = detail::vector_slots_message;
            return result;
        }
        // The header that names the kind and the metric comes after the
        // matrix; until it is checked, the blocks are as wide as the stream
        // says, with room for whatever extras the metric may keep.
        vectors_.shape(cols, vector_extras_t::most_bytes());
        for (std::size_t row = 0; cols != 0 && row != rows; ++row) {
            std::byte* block = vectors_.allocate_block();
            if (!block) {
                result.error = detail::vectors_memory_message;
                return result;
            }
            if (!read(block, cols)) {
                result.error = detail::vectors_read_message;
                return result;
            }
            vectors_.publish(static_cast<slot_t>(row), block);
        }
    }

    std::byte head_bytes[dense_head_bytes];
    if (!read(head_bytes, dense_head_bytes)) {
        result.error = detail::dense_head_read_message;
        return result;
    }
    index_dense_head_t const head(head_bytes);
    if (char const* message = accept_head_(head, rows, cols, config.vectors_excluded, remembered.threads())) {
        result.error = message;
        return result;
    }
    result = graph_->load_from_stream(read, stream_bytes - consumed);
    if (result.error)
        return result;
    if (cols == 0 && graph_->size() == rows && !vectors_.allocate_slots(rows)) {
        result.error = detail::vector_slots_message;
        return result;
    }
    if (char const* finish = finish_rebuild_(rows, remembered, nullptr))
        result.error = finish;
    return result;
}

serialization_result_t index_dense_t::load(char const* path,
                                                            index_dense_serialization_config_t config) noexcept {
    serialization_result_t result;
    // The digest is read before the file is opened: a save replaces the
    // digest with one that also names its new file before it replaces the
    // file, so the file opened next is one of those the digest names.
    digest_records_t records;
    digest_file_state_t kept = read_digest_file(path, records);
    input_file_t file(path);
    if (error_t error = file.open()) {
        result.error = error.release();
        return result;
    }
    std::uint64_t length = 0;
    if (error_t error = file.measure(length)) {
        result.error = error.release();
        return result;
    }
    // The bytes are hashed as they arrive: the check needs no second pass.
    stream_digest_t digest;
    result = deserialize_from(
        [&](void* buffer, std::size_t count) noexcept {
            if (file.read(buffer, count).release())
                return false;
            digest.update(buffer, count);
            return true;
        },
        config, static_cast<std::size_t>(length));
    if (kept == digest_file_state_t::absent_k)
        return result;
    if (result.error) {
        // A damaged file trips whichever check of the stream its damage meets
        // first; its digest says what happened.
        error_t unread;
        if (check_file_digest(path, unread) == digest_check_t::mismatch_k) {
            result.error.dismiss();
            result.error = detail::digest_mismatch_message;
        }
        unread.dismiss();
        return result;
    }
    // A whole file is read to its last byte, so bytes left over are bytes
    // added, which no record can name.
    digest_record_t const read{digest.bytes() == length ? length : std::numeric_limits<std::uint64_t>::max(),
                               digest.value()};
    if (kept == digest_file_state_t::read_k && records.holds(read))
        return result;
    // A save that finished meanwhile has settled the digest on its own file.
    kept = read_digest_file(path, records);
    if (kept == digest_file_state_t::read_k && records.holds(read))
        return result;
    result.error =
        kept == digest_file_state_t::unreadable_k ? detail::digest_unreadable_message : detail::digest_mismatch_message;
    reset();
    return result;
}

serialization_result_t
index_dense_t::load_from_buffer(void const* buffer, std::size_t length,
                                                  index_dense_serialization_config_t config) noexcept {
    std::byte const* const source = static_cast<std::byte const*>(buffer);
    std::size_t const available = source ? length : 0;
    std::size_t used = 0;
    return deserialize_from(
        [&](void* target, std::size_t count) noexcept {
            if (count > available - used)
                return false;
            std::memcpy(target, source + used, count);
            used += count;
            return true;
        },
        config, available);
}

index_limits_t index_dense_t::begin_rebuild_() noexcept {
    index_limits_t remembered;
    if (graph_) {
        remembered = graph_->limits();
    } else {
        std::size_t const threads = hardware_threads();
        remembered = {0, threads, threads};
    }
    // An index that never reserved threads still gets one, so that it can search.
    remembered.threads_add = (std::max)(remembered.threads_add, std::size_t(1));
    remembered.threads_search = (std::max)(remembered.threads_search, std::size_t(1));
    reset();
    return remembered;
}

char const* index_dense_t::accept_head_(index_dense_head_t head, std::size_t rows, std::size_t cols,
                                                         bool vectors_excluded, std::size_t threads) noexcept {
    if (char const* message = check_head_(head))
        return message;
    if (char const* message = check_vector_size_(head, rows, cols, vectors_excluded))
        return message;
    return adopt_head_(head, threads);
}

char const* index_dense_t::check_head_(index_dense_head_t head) noexcept {
    if (!head.has_magic())
        return detail::magic_message;
    if (head.version_major != 2)
        return detail::version_message;
    if (head.version_minor <= 9)
        fix_pre_2_10_metadata(head);
    if (head.key_kind != dense_key_kind_code)
        return detail::key_kind_message;
    if (head.slot_kind != dense_slot_kind_code)
        return detail::slot_kind_message;
    return nullptr;
}

char const* index_dense_t::check_vector_size_(index_dense_head_t head, std::size_t rows,
                                                               std::size_t cols, bool vectors_excluded) noexcept {
    return vector_size_refusal(head, rows, cols, vectors_excluded);
}

char const* index_dense_t::adopt_head_(index_dense_head_t head, std::size_t threads) noexcept {
    dense_config_.multi = head.multi != 0;
    scalar_kind_t const kind = static_cast<scalar_kind_t>(static_cast<std::uint8_t>(head.scalar_kind));
    // A loaded index measures with the metric its header names, whatever it had before.
    vector_metric_ = metric_punned_t::builtin(head.dimensions, head.metric_kind, kind);
    extras_ = vector_extras_t::for_metric(vector_metric_);
    vectors_.shape(vector_metric_.bytes_per_vector(), extras_.bytes);

    std::size_t scratch_bytes = 0;
    if (!detail::checked_multiply(threads, bytes_per_vector(), scratch_bytes))
        return detail::casts_memory_message;
    // At least one byte, so that an empty area still has an address.
    scratch_bytes = (std::max)(scratch_bytes, std::size_t(1));
    std::byte* scratch = aligned_allocator_gt<std::byte, 64>{}.allocate(scratch_bytes);
    if (!scratch)
        return detail::casts_memory_message;
    aligned_allocator_gt<std::byte, 64>{}.deallocate(cast_scratch_, cast_scratch_bytes_);
    cast_scratch_ = scratch;
    cast_scratch_bytes_ = scratch_bytes;
    scalar_casts_ = casts_punned_t::make(kind);

    if (!graph_) {
        graph_config_t shape{dense_config_.connectivity, dense_config_.base_connectivity};
        // A shell's configuration is all zeros, which completes; any other
        // would have been refused when it was made.
        if (error_t error = complete_graph_config(shape)) {
            error.dismiss();
            shape = graph_config_t{};
        }
        graph_t* graph = aligned_allocator_gt<graph_t, 64>{}.allocate(1);
        if (!graph)
            return detail::graph_memory_message;
        new (graph) graph_t(shape);
        graph_ = graph;
    }
    return nullptr;
}

char const* index_dense_t::finish_rebuild_(std::size_t rows, index_limits_t remembered,
                                          std::byte* matrix) noexcept {
    if (graph_->size() != rows)
        return detail::size_mismatch_message;
    // The shape read from the stream is the index's shape from now on.
    dense_config_.connectivity = graph_->config().connectivity;
    dense_config_.base_connectivity = graph_->config().base_connectivity;
    if (!graph_->try_reserve({rows, remembered.threads_add, remembered.threads_search}))
        return detail::reserve_message;
    if (matrix && !vectors_.point_into(matrix, rows))
        return detail::vector_slots_message;
    fill_all_extras_();
    std::size_t const threads = remembered.threads();
    if (!thread_ids_.reserve(threads) || !keys_.reserve_linking(threads))
        return detail::thread_ids_message;
    thread_ids_.reset_to(threads);
    if (!reindex_keys_())
        return detail::key_table_memory_message;
    adapt_walk_();
    // A view takes no additions; a loaded index trains its codes at the
    // first addition, on every vector loaded.
    if (matrix || !prepare_build_codes_())
        build_codes_.release();
    return nullptr;
}

} // namespace ostra::quorvex
