#include "engine/memory/io/memory_mapped_file.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/memory/platform/platform_error_text.hpp"

namespace ostra::quorvex {
namespace {

char const* const not_regular_file_message = "Not a regular file";

} // namespace

memory_mapped_file_t::memory_mapped_file_t(memory_mapped_file_t&& other) noexcept
    : path_(std::exchange(other.path_, nullptr)), view_(std::exchange(other.view_, nullptr)),
      view_length_(std::exchange(other.view_length_, 0)), file_(std::exchange(other.file_, -1)),
      mapping_(std::exchange(other.mapping_, nullptr)) {}

memory_mapped_file_t& memory_mapped_file_t::operator=(memory_mapped_file_t&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::exchange(other.path_, nullptr);
        view_ = std::exchange(other.view_, nullptr);
        view_length_ = std::exchange(other.view_length_, 0);
        file_ = std::exchange(other.file_, -1);
        mapping_ = std::exchange(other.mapping_, nullptr);
    }
    return *this;
}

error_t memory_mapped_file_t::open_if_not() noexcept {
    if (!path_ || view_)
        return {};

    // Opened without waiting, so that a FIFO or a device at the path is
    // refused instead of blocking until someone writes to it.
    int const file = ::open(path_, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return detail::platform_error_text_after("Opening file failed!", errno);
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(file);
        return not_regular_file_message;
    }

    // The whole 64-bit size is mapped; only a size the address space cannot
    // hold is refused, and it is refused like an empty file.
    if (status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > std::numeric_limits<std::size_t>::max()) {
        ::close(file);
        return "Mapping file failed!";
    }
    std::size_t const length = static_cast<std::size_t>(status.st_size);

    void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file, 0);
    if (mapping == MAP_FAILED) {
        int const failure = errno;
        ::close(file);
        return detail::platform_error_text_after("View the map failed!", failure);
    }

    file_ = file;
    mapping_ = mapping;
    view_ = static_cast<std::byte*>(mapping);
    view_length_ = length;
    return {};
}

void memory_mapped_file_t::close() noexcept {
    if (mapping_)
        ::munmap(mapping_, static_cast<std::size_t>(view_length_));
    if (file_ >= 0)
        ::close(file_);
    mapping_ = nullptr;
    file_ = -1;
    view_ = nullptr;
    view_length_ = 0;
}

} // namespace ostra::quorvex
