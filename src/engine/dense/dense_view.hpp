#pragma once

#include "engine/dense/dense_serialization.hpp"

// Using a saved stream in place: the vector addresses and the graph's node
// table point into a mapped file or a caller's buffer, and nothing of the
// vectors or records is copied. The graph keeps the mapping, which is what
// makes the index immutable.

namespace ostra::quorvex {

template <typename key_at, typename slot_at>
serialization_result_t index_dense_gt<key_at, slot_at>::view(memory_mapped_file_t file, std::size_t offset,
                                                            index_dense_serialization_config_t config) noexcept {
    serialization_result_t result;
    index_limits_t const remembered = begin_rebuild_();
    viewed_stream_t viewed;
    if (file.path() && !file) {
        viewed.named = true;
        viewed.digest_state_before = read_digest_file(file.path(), viewed.digests_before);
    }
    if (error_t error = file.open_if_not()) {
        result.error = error.release();
        return result;
    }
    std::byte* const bytes = file.data();
    std::size_t const length = file.size();
    // The digest is that of the whole file, whatever part of it the stream is.
    viewed.bytes = bytes;
    viewed.length = length;
    if (viewed.named)
        viewed.digest_state_after = read_digest_file(file.path(), viewed.digests_after);
    if (offset > length) {
        result.error = detail::lacks_matrix_message;
        return result;
    }

    std::size_t rows = 0, cols = 0;
    std::size_t matrix_start = offset;
    std::size_t matrix_bytes = 0;
    if (!config.vectors_excluded) {
        std::size_t const counts_bytes = config.wide_dimensions ? 16 : 8;
        if (length - offset < counts_bytes) {
            result.error = detail::lacks_matrix_message;
            return result;
        }
        if (config.wide_dimensions) {
            rows = detail::load_little_endian<std::uint64_t>(bytes + offset);
            cols = detail::load_little_endian<std::uint64_t>(bytes + offset + 8);
        } else {
            rows = detail::load_little_endian<std::uint32_t>(bytes + offset);
            cols = detail::load_little_endian<std::uint32_t>(bytes + offset + 4);
        }
        matrix_start = offset + counts_bytes;
        if (!detail::checked_multiply(rows, cols, matrix_bytes)) {
            result.error = detail::lacks_header_message;
            return result;
        }
    }
    std::size_t header_start = 0;
    if (!detail::checked_add(matrix_start, matrix_bytes, header_start) || header_start > length ||
        length - header_start < dense_head_bytes) {
        result.error = detail::lacks_header_message;
        return result;
    }
    // The header is copied: the checks may rewrite the kind codes of an old one.
    std::byte head_bytes[dense_head_bytes];
    std::memcpy(head_bytes, bytes + header_start, dense_head_bytes);
    index_dense_head_t const head(head_bytes);
    if (char const* message = accept_head_(head, rows, cols, config.vectors_excluded, remembered.threads())) {
        result.error = message;
        return result;
    }

    viewed.present_count = head.present_count;
    viewed.removed_count = head.removed_count;

    result = graph_->view(std::move(file), header_start + dense_head_bytes);
    if (result.error)
        return result;
    if (char const* finish = finish_rebuild_(rows, remembered, bytes + matrix_start, cols)) {
        // A failed view holds no mapping and no address into it.
        reset();
        result.error = finish;
        return result;
    }
    // A stream without nodes leaves no mapping to check later.
    if (graph_->is_immutable())
        viewed_ = viewed;
    return result;
}

} // namespace ostra::quorvex
