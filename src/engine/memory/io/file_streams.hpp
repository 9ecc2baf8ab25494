#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/memory/error.hpp"

namespace ostra::quorvex {

/// Writes one saved index into a file through a buffered binary stream, for
/// one save. Move-only; the stream is closed when the writer ends, and the
/// result of that close is ignored. Errors carry the platform's text for the
/// error number (see `detail::platform_error_text`).
class output_file_t {
  public:
    /// A writer for `path`, not yet open; the text is not copied and must
    /// stay valid until `open`.
    explicit output_file_t(char const* path) noexcept : path_(path) {}
    output_file_t(output_file_t const&) = delete;
    output_file_t& operator=(output_file_t const&) = delete;
    /// Takes the path and the stream; `other` is left with neither.
    output_file_t(output_file_t&& other) noexcept;
    /// Closes this writer, then takes the path and the stream of `other`.
    output_file_t& operator=(output_file_t&& other) noexcept;
    /// Closes the stream.
    ~output_file_t() noexcept { close(); }

    /// Creates or truncates the file for binary writing ("wb"); succeeds at
    /// once when already open. A null path fails with the text of EINVAL.
    error_t open() noexcept;
    /// Writes `length` bytes from `data` with one stream write; a length of 0
    /// succeeds without effect. An incomplete write, or a writer that is not
    /// open (the text of EBADF), fails.
    error_t write(void const* data, std::size_t length) noexcept;
    /// Closes the stream, ignoring the result; the path stays.
    void close() noexcept;

    /// True while the stream is open.
    bool is_open() const noexcept { return file_ != nullptr; }
    /// The file name given at construction.
    char const* path() const noexcept { return path_; }

  private:
    /// File name, not owned.
    char const* path_ = nullptr;
    /// Open binary stream, or null while closed.
    std::FILE* file_ = nullptr;
};

/// Reads one saved index from a file through a buffered binary stream, for
/// one load or header probe. Move-only; the stream is closed when the reader
/// ends. Errors carry the platform's text for the error number, or
/// "End of file reached!" for a read cut short by the end of the file.
class input_file_t {
  public:
    /// A reader for `path`, not yet open; the text is not copied and must
    /// stay valid until `open`.
    explicit input_file_t(char const* path) noexcept : path_(path) {}
    input_file_t(input_file_t const&) = delete;
    input_file_t& operator=(input_file_t const&) = delete;
    /// Takes the path and the stream; `other` is left with neither.
    input_file_t(input_file_t&& other) noexcept;
    /// Closes this reader, then takes the path and the stream of `other`.
    input_file_t& operator=(input_file_t&& other) noexcept;
    /// Closes the stream.
    ~input_file_t() noexcept { close(); }

    /// Opens the file for binary reading ("rb"); succeeds at once when already
    /// open. A null path fails with the text of EINVAL.
    error_t open() noexcept;
    /// Reads exactly `length` bytes into `data` with one stream read; a length
    /// of 0 succeeds without effect. A short read fails with "End of file
    /// reached!" at the end of the file, else with the platform's text; a
    /// reader that is not open fails with the text of EBADF.
    error_t read(void* data, std::size_t length) noexcept;
    /// Moves to `offset` bytes from the start of the file and clears the
    /// end-of-file state.
    error_t seek_to(std::uint64_t offset) noexcept;
    /// Stores the size of the file in bytes in `bytes`, keeping the position.
    error_t measure(std::uint64_t& bytes) noexcept;
    /// Closes the stream; the path stays.
    void close() noexcept;

    /// True while the stream is open.
    bool is_open() const noexcept { return file_ != nullptr; }
    /// The file name given at construction.
    char const* path() const noexcept { return path_; }

  private:
    /// File name, not owned.
    char const* path_ = nullptr;
    /// Open binary stream, or null while closed.
    std::FILE* file_ = nullptr;
};

} // namespace ostra::quorvex
