#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/node_record.hpp"
#include "engine/graph/serialization_result.hpp"
#include "engine/memory/error.hpp"
#include "engine/metrics/metric_kind.hpp"
#include "engine/metrics/scalar_kind.hpp"

// The dense part of a saved index: the 64-byte header that follows the
// vectors matrix, its typed view, the options of a load or view, and the
// result of probing a header. All integers are little-endian and unaligned.

namespace ostra::quorvex {

/// Bytes of the dense header.
inline constexpr std::size_t dense_head_bytes = 64;
/// Bytes of the magic at the start of the dense header.
inline constexpr std::size_t dense_magic_bytes = 7;
/// The magic, without a terminating zero in the stream.
inline constexpr char const dense_magic[] = "quorvex";
/// Scalar kind code of the keys a stream must carry: unsigned 64-bit.
inline constexpr std::uint8_t dense_key_kind_code = 14;
/// Scalar kind code of the slots a stream must carry: unsigned 32-bit.
inline constexpr std::uint8_t dense_slot_kind_code = 15;

/// A reference to a `value_at` at any byte address, read and written through
/// copies, so that fields at odd offsets are never accessed misaligned.
template <typename value_at> class misaligned_ref_gt {
  public:
    /// Refers to the bytes at `address`.
    explicit misaligned_ref_gt(std::byte* address) noexcept : address_(address) {}
    misaligned_ref_gt(misaligned_ref_gt const&) = default;
    /// Writes through, as a reference does.
    misaligned_ref_gt& operator=(misaligned_ref_gt const& other) noexcept { return *this = value_at(other); }

    /// The value, decoded little-endian.
    operator value_at() const noexcept {
        if constexpr (std::is_enum_v<value_at>)
            return static_cast<value_at>(detail::load_little_endian<std::underlying_type_t<value_at>>(address_));
        else
            return detail::load_little_endian<value_at>(address_);
    }
    /// Stores `value` little-endian.
    misaligned_ref_gt& operator=(value_at value) noexcept {
        if constexpr (std::is_enum_v<value_at>)
            detail::store_little_endian(address_, static_cast<std::underlying_type_t<value_at>>(value));
        else
            detail::store_little_endian(address_, value);
        return *this;
    }

  private:
    std::byte* address_;
};

/// The typed view of the 64 bytes of a dense header: one reference per field,
/// in stream order, into a buffer that the view does not own.
struct index_dense_head_t {
    /// The first of the seven magic bytes, "quorvex" in a saved index.
    std::byte* magic;
    /// Format version; 2 for every stream this system reads.
    misaligned_ref_gt<std::uint16_t> version_major;
    misaligned_ref_gt<std::uint16_t> version_minor;
    misaligned_ref_gt<std::uint16_t> version_patch;
    /// Code of the index's metric.
    misaligned_ref_gt<metric_kind_t> metric_kind;
    /// Code of the stored vectors' scalar kind.
    misaligned_ref_gt<std::uint8_t> scalar_kind;
    /// Code of the keys' kind, 14 (unsigned 64-bit).
    misaligned_ref_gt<std::uint8_t> key_kind;
    /// Code of the slots' kind, 15 (unsigned 32-bit).
    misaligned_ref_gt<std::uint8_t> slot_kind;
    /// Live entries when saved; not read back.
    misaligned_ref_gt<std::uint64_t> present_count;
    /// Removed entries (free slots) when saved; not read back.
    misaligned_ref_gt<std::uint64_t> removed_count;
    /// Scalars per vector (bits for packed bits).
    misaligned_ref_gt<std::uint64_t> dimensions;
    /// 1 when several vectors may share a key; any non-zero value reads as true.
    misaligned_ref_gt<std::uint8_t> multi;

    /// Views the 64 bytes at `bytes`.
    explicit index_dense_head_t(std::byte* bytes) noexcept
        : magic(bytes), version_major(bytes + 7), version_minor(bytes + 9), version_patch(bytes + 11),
          metric_kind(bytes + 13), scalar_kind(bytes + 14), key_kind(bytes + 15), slot_kind(bytes + 16),
          present_count(bytes + 17), removed_count(bytes + 25), dimensions(bytes + 33), multi(bytes + 41) {}

    /// True when the magic bytes are "quorvex".
    bool has_magic() const noexcept { return std::memcmp(magic, dense_magic, dense_magic_bytes) == 0; }
};

/// Where a stream's parts lie; every save, load and view of this system uses
/// both false. Filled by header probing.
struct index_dense_serialization_config_t {
    /// The stream starts with the dense header: there is no matrix.
    bool vectors_excluded = false;
    /// The matrix counts are unsigned 64-bit instead of 32-bit.
    bool wide_dimensions = false;
};

/// Rewrites the kind codes of a header written before format 2.10: when
/// `version_major` is 2 and `version_minor` at most 9, every scalar, key and
/// slot kind code up to 14 takes its new value and the version becomes 2.10.0.
void fix_pre_2_10_metadata(index_dense_head_t head) noexcept;

/// The bytes per vector of `dimensions` scalars of kind `code`, rounded up to
/// whole bytes, into `bytes`; false when the product does not fit.
constexpr bool checked_bytes_per_vector(std::uint64_t dimensions, std::uint8_t code, std::size_t& bytes) noexcept {
    std::size_t bits = 0;
    if (!detail::checked_multiply(static_cast<std::size_t>(dimensions), bits_per_scalar(code), bits) ||
        !detail::checked_add(bits, 7, bits))
        return false;
    bytes = bits / 8;
    return true;
}

/// What probing a saved header found.
struct index_dense_metadata_result_t {
    /// Where the header was found.
    index_dense_serialization_config_t serialization;
    /// The dense header as found; zeros while nothing was read.
    std::byte header_bytes[dense_head_bytes] = {};
    /// The typed view of `header_bytes`, re-pointed by every copy or move.
    index_dense_head_t header{header_bytes};
    /// Empty on success.
    error_t error;

    index_dense_metadata_result_t() noexcept = default;
    index_dense_metadata_result_t(index_dense_metadata_result_t&& other) noexcept
        : serialization(other.serialization), error(std::move(other.error)) {
        std::memcpy(header_bytes, other.header_bytes, dense_head_bytes);
    }
    index_dense_metadata_result_t& operator=(index_dense_metadata_result_t&&) = delete;
};

namespace detail {

inline constexpr char const matrix_counts_read_message[] = "Failed to read 32-bit dimensions of the matrix";
inline constexpr char const wide_matrix_counts_read_message[] = "Failed to read 64-bit dimensions of the matrix";
inline constexpr char const vector_slots_message[] = "Failed to allocate memory to address vectors";
inline constexpr char const vectors_read_message[] = "Failed to read vectors";
inline constexpr char const vectors_memory_message[] = "Out of memory while loading vectors";
inline constexpr char const dense_head_read_message[] = "Failed to read the index";
inline constexpr char const magic_message[] = "Magic header mismatch - the file isn't an index";
inline constexpr char const version_message[] = "File format may be different, please rebuild";
inline constexpr char const key_kind_message[] = "Key type doesn't match, consider rebuilding";
inline constexpr char const slot_kind_message[] = "Slot type doesn't match, consider rebuilding";
inline constexpr char const casts_memory_message[] = "Failed to allocate memory for the casts";
inline constexpr char const graph_memory_message[] = "Failed to allocate memory for the index";
inline constexpr char const size_mismatch_message[] = "Index size and the number of vectors doesn't match";
inline constexpr char const reserve_message[] = "Failed to reserve memory for the index";
inline constexpr char const thread_ids_message[] = "Failed to allocate memory for the available threads!";
inline constexpr char const key_table_memory_message[] = "Out of memory while rebuilding the key table";
inline constexpr char const lacks_matrix_message[] = "File is corrupted and lacks matrix dimensions";
inline constexpr char const end_of_file_message[] = "End of file reached!";
inline constexpr char const file_size_message[] = "Can't infer file size";
inline constexpr char const not_an_index_message[] = "Not a dense Quorvex index!";
inline constexpr char const vector_size_message[] =
    "File is corrupted: the matrix's vector size doesn't match the header's dimensions and scalar kind";
inline constexpr char const empty_vector_size_message[] =
    "File is corrupted: an index without vectors can't have vectors of more than 1 MiB";
/// A loaded file whose bytes its digest (the ".digest" file beside it) does not vouch for.
inline constexpr char const digest_mismatch_message[] =
    "The file does not match its digest (the .digest file beside it): it was damaged or changed after it was "
    "saved, so it is not loaded";
inline constexpr char const digest_unreadable_message[] =
    "The digest beside the file (the .digest file) cannot be read, so the file cannot be trusted and is not loaded";

/// The largest vector an empty matrix may announce. Every other vector size
/// is vouched for by the matrix's own bytes; an empty one vouches for none,
/// yet sizes the per-thread conversion scratch.
inline constexpr std::size_t empty_matrix_vector_limit = std::size_t(1) << 20;

} // namespace detail

/// Why a header's dimensions and scalar kind cannot describe the matrix
/// before it, of `rows` vectors of `cols` bytes (none when `vectors_excluded`),
/// or null when they can. Every reader checks this before it sizes anything
/// by the header's dimensions.
inline char const* vector_size_refusal(index_dense_head_t const& head, std::size_t rows, std::size_t cols,
                                          bool vectors_excluded) noexcept {
    std::size_t expected = 0;
    if (!checked_bytes_per_vector(head.dimensions, head.scalar_kind, expected))
        return vectors_excluded ? detail::empty_vector_size_message : detail::vector_size_message;
    if (!vectors_excluded && expected != cols)
        return detail::vector_size_message;
    if (rows == 0 && expected > detail::empty_matrix_vector_limit)
        return detail::empty_vector_size_message;
    return nullptr;
}

} // namespace ostra::quorvex
