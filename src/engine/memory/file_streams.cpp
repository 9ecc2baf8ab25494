/*
 * Implements a writer and a reader over C stdio binary streams, reporting failures as returned
 * errors instead of exceptions. Both objects pair a path pointer with at most one open stream, and
 * a null stream means closed. Callers open first, then move bytes, then close; moving a non-zero
 * number of bytes while closed fails with the EBADF text. When a library call fails, its text is
 * taken from errno before another call can change it.
 */
#include "engine/memory/file_streams.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include <sys/types.h>

#include "engine/memory/platform_error_text.hpp"

namespace ostra::quorvex {
namespace {

char const* current_error_text_() noexcept { return detail::platform_error_text(errno); }

} // namespace

output_file_t::output_file_t(output_file_t&& other) noexcept
    : path_(std::exchange(other.path_, nullptr)), file_(std::exchange(other.file_, nullptr)) {}

output_file_t& output_file_t::operator=(output_file_t&& other) noexcept {
    // Without this test, assigning an object to itself would close the very stream it should keep.
    if (this != &other) {
        close();
        path_ = std::exchange(other.path_, nullptr);
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

error_t output_file_t::open() noexcept {
    if (file_)
        return {};
    if (!path_)
        return detail::platform_error_text(EINVAL);
    // "wb" truncates, so opening again after a close starts with an empty file.
    file_ = std::fopen(path_, "wb");
    if (!file_)
        return current_error_text_();
    return {};
}

error_t output_file_t::write(void const* data, std::size_t length) noexcept {
    if (length == 0)
        return {};
    if (!file_)
        return detail::platform_error_text(EBADF);
    if (std::fwrite(data, 1, length, file_) != length)
        return current_error_text_();
    return {};
}

void output_file_t::close() noexcept {
    if (file_)
        std::fclose(file_);
    // Null makes a second close a no-op; path_ stays, so open can be called again.
    file_ = nullptr;
}

input_file_t::input_file_t(input_file_t&& other) noexcept
    : path_(std::exchange(other.path_, nullptr)), file_(std::exchange(other.file_, nullptr)) {}

input_file_t& input_file_t::operator=(input_file_t&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::exchange(other.path_, nullptr);
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

error_t input_file_t::open() noexcept {
    if (file_)
        return {};
    if (!path_)
        return detail::platform_error_text(EINVAL);
    file_ = std::fopen(path_, "rb");
    if (!file_)
        return current_error_text_();
    return {};
}

error_t input_file_t::read(void* data, std::size_t length) noexcept {
    if (length == 0)
        return {};
    if (!file_)
        return detail::platform_error_text(EBADF);
    if (std::fread(data, 1, length, file_) == length)
        return {};
    // A short count means end of file or an error. Reaching the end need not set errno, so the
    // stream's flag is asked first.
    if (std::feof(file_))
        return "End of file reached!";
    return current_error_text_();
}

error_t input_file_t::seek_to(std::uint64_t offset) noexcept {
    if (!file_)
        return detail::platform_error_text(EBADF);
    // Tested before the cast: with a 64-bit off_t, 2^63 - 1 passes and 2^63 is refused instead of
    // turning negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return detail::platform_error_text(EOVERFLOW);
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
        return current_error_text_();
    return {};
}

error_t input_file_t::measure(std::uint64_t& bytes) noexcept {
    if (!file_)
        return detail::platform_error_text(EBADF);
    off_t const position = ::ftello(file_);
    if (position < 0 || ::fseeko(file_, 0, SEEK_END) != 0)
        return current_error_text_();
    off_t const end = ::ftello(file_);
    // Saved now because the seek back may overwrite errno before end is tested.
    int const failure = errno;
    if (::fseeko(file_, position, SEEK_SET) != 0)
        return current_error_text_();
    if (end < 0)
        return detail::platform_error_text(failure);
    bytes = static_cast<std::uint64_t>(end);
    return {};
}

void input_file_t::close() noexcept {
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

} // namespace ostra::quorvex
