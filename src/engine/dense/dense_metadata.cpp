/*
 * Finds the header of a saved index, in a file or in mapped memory, and reports its fields
 * together with how the stream was laid out. The header either opens the stream or follows a
 * matrix of vectors, which two 32-bit or two 64-bit counts precede. Both probes look for the magic
 * at the start, then behind the narrow counts, then behind the wide ones, and stop at the first
 * match. The match then goes through one shared step that updates old kind codes and checks the
 * dimensions against the matrix.
 */
#include "engine/dense/dense_metadata.hpp"

#include <cstdint>
#include <cstring>

#include "engine/memory/io/file_streams.hpp"

namespace ostra::quorvex {
namespace {

/// Offset of the header after a matrix of `rows` x `cols` bytes behind
/// `counts_bytes` of counts, when a header would still end before `length`
/// (strictly, as a stream always has a graph block after it); false otherwise,
/// also when the arithmetic overflows.
bool header_after_matrix_(std::uint64_t rows, std::uint64_t cols, std::size_t counts_bytes, std::uint64_t length,
                          std::size_t& offset) noexcept {
    // With 3 rows, 4 columns and 8 bytes of counts, the matrix takes 12 bytes and the header
    // starts at offset 20.
    std::size_t matrix = 0, start = 0, end = 0;
    if (!detail::checked_multiply(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), matrix) ||
        !detail::checked_add(counts_bytes, matrix, start) || !detail::checked_add(start, dense_head_bytes, end))
        return false;
    if (end >= length)
        return false;
    offset = start;
    return true;
}

bool starts_with_magic_(std::byte const* bytes) noexcept {
    return std::memcmp(bytes, dense_magic, dense_magic_bytes) == 0;
}

} // namespace

// The header is taken by value, yet the writes reach the caller's bytes, because its fields are
// references into them.
void fix_pre_2_10_metadata(index_dense_head_t head) noexcept {
    if (head.version_major != 2 || head.version_minor > 9)
        return;
    // Codes of the kinds before 2.10, in their order then, to today's codes.
    constexpr std::uint8_t renumbered[15] = {0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 17, 20, 21, 22, 23};
    // The old code is copied out before the write, and codes above 14 lie outside the table, so
    // they stay as they are.
    auto const remap = [&](misaligned_ref_gt<std::uint8_t> code) {
        std::uint8_t const old = code;
        if (old <= 14)
            code = renumbered[old];
    };
    remap(head.scalar_kind);
    remap(head.key_kind);
    remap(head.slot_kind);
    // Raising the version makes a second call do nothing. Without it codes would be remapped
    // twice: 4 becomes 10, and 10 would then become 17.
    head.version_minor = 10;
    head.version_patch = 0;
}

namespace {

/// Remaps an old header's kind codes, then refuses dimensions that do not
/// describe the matrix found before the header: a caller sizes its index by
/// them before anything else is checked.
void settle_(index_dense_metadata_result_t& result, std::uint64_t rows, std::uint64_t cols) noexcept {
    // Remapping comes first so that the size check reads today's kind codes.
    fix_pre_2_10_metadata(result.header);
    if (char const* refusal = vector_size_refusal(result.header, static_cast<std::size_t>(rows),
                                                  static_cast<std::size_t>(cols),
                                                  result.serialization.vectors_excluded))
        result.error = refusal;
}

} // namespace

index_dense_metadata_result_t index_dense_metadata_from_path(char const* path) noexcept {
    index_dense_metadata_result_t result;
    input_file_t file(path);
    if (error_t error = file.open()) {
        result.error = error.release();
        return result;
    }
    if (error_t error = file.read(result.header_bytes, dense_head_bytes)) {
        result.error = error.release();
        return result;
    }
    std::uint64_t rows = 0, cols = 0;
    if (!starts_with_magic_(result.header_bytes)) {
        std::uint64_t length = 0;
        if (error_t error = file.measure(length)) {
            error.dismiss();
            result.error = detail::file_size_message;
            return result;
        }
        // The counts are copied out because each probe overwrites the header bytes they were read
        // into, and the wide attempt still needs them.
        std::byte counts[16];
        std::memcpy(counts, result.header_bytes, sizeof(counts));
        // False means either no magic at the offset or a failed seek or read, so callers check the
        // result's error before trying the next layout.
        auto const probe = [&](std::size_t offset) noexcept -> bool {
            if (error_t error = file.seek_to(offset)) {
                result.error = error.release();
                return false;
            }
            if (error_t error = file.read(result.header_bytes, dense_head_bytes)) {
                result.error = error.release();
                return false;
            }
            return starts_with_magic_(result.header_bytes);
        };
        std::size_t offset = 0;
        bool found = false;
        // Wide counts of 3 and 4 read here as 3 and 0, the two halves of the first one. That puts
        // the candidate at offset 8; if no magic is there, the wide reading tries 16 + 12 = 28.
        rows = detail::load_little_endian<std::uint32_t>(counts);
        cols = detail::load_little_endian<std::uint32_t>(counts + 4);
        if (header_after_matrix_(rows, cols, 8, length, offset)) {
            found = probe(offset);
            if (result.error)
                return result;
        }
        if (!found) {
            rows = detail::load_little_endian<std::uint64_t>(counts);
            cols = detail::load_little_endian<std::uint64_t>(counts + 8);
        }
        if (!found && header_after_matrix_(rows, cols, 16, length, offset)) {
            // Set ahead of the probe, so it has to be cleared again below when no header turns up.
            result.serialization.wide_dimensions = true;
            found = probe(offset);
            if (result.error)
                return result;
        }
        if (!found) {
            result.serialization.wide_dimensions = false;
            result.error = detail::not_an_index_message;
            return result;
        }
    } else {
        // No matrix precedes the header here, so rows and columns stay zero for the check below.
        result.serialization.vectors_excluded = true;
    }
    settle_(result, rows, cols);
    return result;
}

index_dense_metadata_result_t index_dense_metadata_from_buffer(memory_mapped_file_t buffer,
                                                               std::size_t offset) noexcept {
    index_dense_metadata_result_t result;
    std::byte const* const bytes = buffer.data();
    std::size_t const length = buffer.size();
    // Testing the offset against the length first keeps the subtraction from wrapping around.
    if (!bytes || offset > length || length - offset <= dense_head_bytes) {
        result.error = detail::end_of_file_message;
        return result;
    }
    std::byte const* const start = bytes + offset;
    // Header positions and the bound on them are relative to the offset, so a stream may begin
    // anywhere in the buffer.
    std::size_t const available = length - offset;
    // Old kind codes are remapped as by the path probe and by loading, so
    // that both probes report one stream alike.
    std::memcpy(result.header_bytes, start, dense_head_bytes);
    if (starts_with_magic_(start)) {
        result.serialization.vectors_excluded = true;
        settle_(result, 0, 0);
        return result;
    }
    std::size_t header = 0;
    std::uint64_t rows = detail::load_little_endian<std::uint32_t>(start);
    std::uint64_t cols = detail::load_little_endian<std::uint32_t>(start + 4);
    if (header_after_matrix_(rows, cols, 8, available, header)) {
        std::memcpy(result.header_bytes, start + header, dense_head_bytes);
        if (starts_with_magic_(result.header_bytes)) {
            settle_(result, rows, cols);
            return result;
        }
    }
    // The counts come from the buffer itself, so the narrow attempt's overwriting of the header
    // bytes does no harm.
    rows = detail::load_little_endian<std::uint64_t>(start);
    cols = detail::load_little_endian<std::uint64_t>(start + 8);
    if (header_after_matrix_(rows, cols, 16, available, header)) {
        std::memcpy(result.header_bytes, start + header, dense_head_bytes);
        if (starts_with_magic_(result.header_bytes)) {
            result.serialization.wide_dimensions = true;
            settle_(result, rows, cols);
            return result;
        }
    }
    result.error = detail::not_an_index_message;
    return result;
}

} // namespace ostra::quorvex
