/*
 * Implements a buffered writer and reader for saved files on top of C stdio, with failures
 * returned as error text. The writer opens its path directly through stdio, while the reader goes
 * through a descriptor first, so that it can check the kind of file before a stream exists. After
 * opening, both work only through the stream pointer, which is null while closed. Closing keeps
 * the path, so the same object can be opened again.
 */
#include "engine/memory/io/file_streams.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "engine/memory/platform/platform_error_text.hpp"

namespace ostra::quorvex {
namespace {

char const* const not_regular_file_message = "Not a regular file";

// Must be called right after the failing call, before anything else can change errno.
char const* current_error_text_() noexcept { return detail::platform_error_text(errno); }

} // namespace

output_file_t::output_file_t(output_file_t&& other) noexcept
    : path_(std::exchange(other.path_, nullptr)), file_(std::exchange(other.file_, nullptr)) {}

output_file_t& output_file_t::operator=(output_file_t&& other) noexcept {
    if (this != &other) {
        // Closing first releases the stream held so far, whose pointer the next lines overwrite.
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
    file_ = std::fopen(path_, "wb");
    if (!file_)
        return current_error_text_();
    return {};
}

error_t output_file_t::write(void const* data, std::size_t length) noexcept {
    // Tested before the stream, so an empty write succeeds even on a closed writer.
    if (length == 0)
        return {};
    if (!file_)
        return detail::platform_error_text(EBADF);
    // Success means the stream took every byte; some may stay in its buffer until close.
    if (std::fwrite(data, 1, length, file_) != length)
        return current_error_text_();
    return {};
}

void output_file_t::close() noexcept {
    if (file_)
        std::fclose(file_);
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
    // Opened without waiting, so that a FIFO or a device at the path is
    // refused instead of blocking until someone writes to it.
    int const descriptor = ::open(path_, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return current_error_text_();
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        // ::close may change errno, so the reason for the failed fstat is saved first.
        int const failure = errno;
        ::close(descriptor);
        return detail::platform_error_text(failure);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return not_regular_file_message;
    }
    // The flags are read so that only O_NONBLOCK is cleared and the others stay as they were.
    int const flags = ::fcntl(descriptor, F_GETFL);
    // fdopen comes last because its success hands the descriptor to the stream, and fclose then
    // closes it. If a step here fails, the descriptor is still this function's to close, and file_
    // stays null.
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !(file_ = ::fdopen(descriptor, "rb"))) {
        int const failure = errno;
        ::close(descriptor);
        return detail::platform_error_text(failure);
    }
    return {};
}

error_t input_file_t::read(void* data, std::size_t length) noexcept {
    if (length == 0)
        return {};
    if (!file_)
        return detail::platform_error_text(EBADF);
    if (std::fread(data, 1, length, file_) == length)
        return {};
    // Only an error leaves a reason in errno, so the end of the file is recognised by the stream's
    // flag.
    if (std::feof(file_))
        return "End of file reached!";
    return current_error_text_();
}

error_t input_file_t::seek_to(std::uint64_t offset) noexcept {
    if (!file_)
        return detail::platform_error_text(EBADF);
    // An offset beyond off_t would become negative in the cast; it is refused before the stream is
    // touched.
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
    // Kept for the test of end below, since the seek back may change errno. The position is
    // restored first even when ftello failed.
    int const failure = errno;
    if (::fseeko(file_, position, SEEK_SET) != 0)
        return current_error_text_();
    if (end < 0)
        return detail::platform_error_text(failure);
    // Reached only when the position is back in place: a 100-byte file read up to byte 40 gives
    // 100 and continues at 40. On failure, bytes is left alone.
    bytes = static_cast<std::uint64_t>(end);
    return {};
}

void input_file_t::close() noexcept {
    if (file_)
        std::fclose(file_);
    // Clearing the pointer keeps the destructor from closing the same stream twice.
    file_ = nullptr;
}

} // namespace ostra::quorvex
