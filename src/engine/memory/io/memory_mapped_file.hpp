#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/memory/error.hpp"

namespace ostra::quorvex {

/// The bytes of a saved index: either a named file mapped read-only and whole,
/// or a caller's buffer borrowed as it is. Move-only; used by one thread at a
/// time, while the mapped bytes may be read by any number of threads as long
/// as the object stays mapped.
///
/// Named form: built from a path, nothing is opened until `open_if_not`; the
/// path text is not copied and must stay valid while the object may open it.
/// Borrowed form: built from an address and a length; it is never opened or
/// unmapped and the caller keeps ownership of the bytes.
class memory_mapped_file_t {
  public:
    /// Neither a path nor a view: `open_if_not` succeeds and maps nothing.
    memory_mapped_file_t() noexcept = default;

    /// Named form over the file at `path`, closed until `open_if_not`.
    explicit memory_mapped_file_t(char const* path) noexcept : path_(path) {}

    /// Borrowed form over `length` bytes at `data`, which the caller owns and
    /// keeps alive while the object is used.
    memory_mapped_file_t(std::byte* data, std::size_t length) noexcept : view_(data), view_length_(length) {}

    memory_mapped_file_t(memory_mapped_file_t const&) = delete;
    memory_mapped_file_t& operator=(memory_mapped_file_t const&) = delete;

    /// Takes all five fields; `other` is left with no path, no view and no handles.
    memory_mapped_file_t(memory_mapped_file_t&& other) noexcept;

    /// Closes this object, then takes all five fields of `other`, which is left
    /// with no path, no view and no handles.
    memory_mapped_file_t& operator=(memory_mapped_file_t&& other) noexcept;

    /// Performs `close`.
    ~memory_mapped_file_t() noexcept { close(); }

    /// Maps the named file read-only and whole. Succeeds at once, touching
    /// nothing, when there is no path or a view is already present. Failures,
    /// tested in this order, leave the object unchanged with no handle open:
    /// "Opening file failed!", "Mapping file failed!" (also for an empty file,
    /// which cannot be mapped), "View the map failed!". The first and the
    /// last are followed by the platform's reason in parentheses, as in
    /// "Opening file failed! (No such file or directory)".
    error_t open_if_not() noexcept;

    /// Unmaps and closes a mapping of a named file; in every case clears the
    /// view and its length. The path stays, so the file may be reopened.
    void close() noexcept;

    /// First mapped or borrowed byte, or null. Mapped bytes are read-only.
    std::byte* data() const noexcept { return view_; }
    /// Number of mapped or borrowed bytes; 0 without a view.
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_length_); }
    /// True while a view (mapped or borrowed) is present.
    explicit operator bool() const noexcept { return view_ != nullptr; }
    /// The file name of the named form; null for a borrowed buffer.
    char const* path() const noexcept { return path_; }

  private:
    /// File name, not owned; null for a borrowed buffer.
    char const* path_ = nullptr;
    /// First byte of the mapped or borrowed bytes, or null.
    std::byte* view_ = nullptr;
    /// Number of bytes at `view_`; 0 without a view.
    std::uint64_t view_length_ = 0;
    /// Descriptor of the open file; -1, the platform's null, when none.
    int file_ = -1;
    /// Base of the mapping this object must unmap; null for a borrowed buffer
    /// or when closed. The platform has no separate mapping handle.
    void* mapping_ = nullptr;
};

} // namespace ostra::quorvex
