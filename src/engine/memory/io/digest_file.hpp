#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/memory/error.hpp"
#include "engine/memory/io/replacing_file.hpp"

// The digest kept beside a saved file, so that a load can tell a whole file
// from a damaged one without any change to the file itself.
//
// For a file at P the digest is the small text file P + ".digest":
//
//     quorvex digest 1
//     xxh64 <16 lower-case hexadecimal digits> <size of the file in bytes>
//
// The first line names the format and its version. Each further line is one
// record, the XXH64 hash (`stream_digest_t`) and size of a whole version of
// the file; a file is whole when it matches any record. Normally there is one
// record. While a save is under way the digest also lists the versions before
// it, so that whichever version a crash leaves at P still finds its record.

namespace ostra::quorvex {

/// The hash and size of one whole version of a file.
struct digest_record_t {
    /// Size of the file in bytes.
    std::uint64_t bytes = 0;
    /// XXH64 of those bytes, seed 0.
    std::uint64_t hash = 0;

    friend bool operator==(digest_record_t const& a, digest_record_t const& b) noexcept {
        return a.bytes == b.bytes && a.hash == b.hash;
    }
};

/// The records of one digest file, newest first.
struct digest_records_t {
    /// The most records a digest keeps: a save keeps the records of the
    /// saves before it that a crash interrupted, up to this many.
    static constexpr std::size_t capacity = 8;
    digest_record_t records[capacity];
    std::size_t count = 0;

    /// Whether some record is `record`.
    bool holds(digest_record_t const& record) const noexcept {
        for (std::size_t i = 0; i != count; ++i)
            if (records[i] == record)
                return true;
        return false;
    }
};

/// What reading a digest file found.
enum class digest_file_state_t {
    /// There is no digest file: the file was saved before digests were kept.
    absent_k,
    /// The records were read.
    read_k,
    /// A digest file exists but cannot be opened or is not in the format above.
    unreadable_k,
};

/// Suffix of the digest file's name.
inline constexpr char const digest_file_suffix[] = ".digest";

/// The digest file's path for the file at `path`.
std::string digest_path_of(char const* path);

/// Reads the digest file beside the file at `path` into `records`, which is
/// emptied first.
digest_file_state_t read_digest_file(char const* path, digest_records_t& records) noexcept;

/// Replaces the digest file beside the file at `path` with `records`, crash-
/// safely (`replacing_file_t`). Fails with the platform's text.
error_t write_digest_file(char const* path, digest_records_t const& records) noexcept;

/// The hash and size of the whole file at `path`, read once from start to
/// end. Fails with the platform's text, or "End of file reached!" for a file
/// that shrank while it was read.
error_t digest_of_file(char const* path, digest_record_t& record) noexcept;

/// Makes the written `file` the file at `path` together with its digest
/// `record`, in an order after which a crash at any point leaves at `path`
/// a version that its digest file vouches for (or, when the file had no
/// digest before, the new version without one):
/// 1. when a digest file exists, it is replaced by one that lists `record`
///    before the records it held;
/// 2. `file` is committed over `path`;
/// 3. the digest file is replaced by one holding `record` alone.
/// Saves of one path in this process take turns through these steps. A
/// failure of step 1 or 2 fails the save (the file at `path` is as it was);
/// once step 2 succeeded the save has succeeded, whatever step 3 gives.
error_t commit_with_digest(replacing_file_t& file, char const* path, digest_record_t const& record) noexcept;

} // namespace ostra::quorvex
