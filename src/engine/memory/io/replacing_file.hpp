#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "engine/memory/error.hpp"

namespace ostra::quorvex {

/// Writes a new version of the file at a path without ever destroying the
/// version before it: the bytes go to a fresh temporary file beside it
/// ("<path>.tmp-" and six random characters), which `commit` flushes, syncs
/// and renames over the path, then syncs the directory. Until then, and after
/// any failure, the file at the path is exactly as it was; a writer that ends
/// without a successful commit removes its temporary file. A file it replaces
/// keeps its permission bits; a new one gets 0666 less the process's umask,
/// as a file created by `fopen` does. Move-less, for one save.
class replacing_file_t {
  public:
    /// A writer for `path`; nothing is created until `open`. The text is not
    /// copied and must stay valid while the writer lives.
    explicit replacing_file_t(char const* path) noexcept : path_(path) {}
    replacing_file_t(replacing_file_t const&) = delete;
    replacing_file_t& operator=(replacing_file_t const&) = delete;
    /// Removes the temporary file unless it was committed.
    ~replacing_file_t() noexcept { abandon(); }

    /// Creates the temporary file. Fails with the platform's text for the
    /// error (a missing directory gives that of ENOENT, a null path that of
    /// EINVAL).
    error_t open() noexcept;
    /// Appends `length` bytes; a length of 0 succeeds without effect. An
    /// incomplete write fails with the platform's text.
    error_t write(void const* data, std::size_t length) noexcept;
    /// Makes the written bytes the file at the path: flushes and syncs the
    /// temporary file, then renames it over the path and syncs the
    /// directory, whose failure no longer changes the outcome. A failed
    /// flush, sync, close or rename gives the platform's text (a full disk
    /// that of ENOSPC). On failure the temporary file is removed.
    error_t commit() noexcept;
    /// Closes and removes an uncommitted temporary file; nothing otherwise.
    void abandon() noexcept;

    /// The temporary file's path while one exists, else empty.
    std::string const& temporary_path() const noexcept { return temporary_path_; }

  private:
    /// The path the file replaces, not owned.
    char const* path_ = nullptr;
    /// The temporary file's path while it exists.
    std::string temporary_path_;
    /// Buffered stream over the temporary file, or null.
    std::FILE* file_ = nullptr;
    /// Bytes written into the temporary file so far.
    std::size_t written_bytes_ = 0;
};

} // namespace ostra::quorvex
