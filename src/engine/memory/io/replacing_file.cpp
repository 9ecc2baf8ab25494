#include "engine/memory/io/replacing_file.hpp"
#include "engine/memory/io/replacing_file_testing.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/memory/platform/platform_error_text.hpp"

namespace ostra::quorvex {

std::size_t detail::replacing_file_fail_after_bytes = 0;

namespace {

/// Six characters from a per-process counter mixed with the clock and the
/// process id, so that concurrent savers of one path never pick one name;
/// `open` still retries on a name that exists.
std::string unique_suffix_() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t mixed = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    mixed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    mixed ^= static_cast<std::uint64_t>(::getpid()) << 32;
    mixed *= 0xBF58476D1CE4E5B9ull;
    mixed ^= mixed >> 31;
    static constexpr char const alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix(6, 'a');
    for (char& letter : suffix) {
        letter = alphabet[mixed % 62];
        mixed /= 62;
    }
    return suffix;
}

/// The directory part of `path`, "." when it has none.
std::string directory_of_(std::string const& path) {
    std::size_t const slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

error_t replacing_file_t::open() noexcept {
    if (file_)
        return {};
    if (!path_)
        return detail::platform_error_text(EINVAL);
    try {
        for (int attempt = 0; attempt != 64; ++attempt) {
            std::string candidate = std::string(path_) + ".tmp-" + unique_suffix_();
            // 0666 lets the umask decide, as for a file that fopen creates.
            int const descriptor = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (descriptor < 0) {
                if (errno == EEXIST)
                    continue;
                return detail::platform_error_text(errno);
            }
            // A file being replaced keeps its permission bits.
            struct stat existing {};
            if (::stat(path_, &existing) == 0 && S_ISREG(existing.st_mode))
                ::fchmod(descriptor, existing.st_mode & 07777);
            file_ = ::fdopen(descriptor, "wb");
            if (!file_) {
                int const failure = errno;
                ::close(descriptor);
                ::unlink(candidate.c_str());
                return detail::platform_error_text(failure);
            }
            temporary_path_ = std::move(candidate);
            written_bytes_ = 0;
            return {};
        }
        return detail::platform_error_text(EEXIST);
    } catch (...) {
        return detail::platform_error_text(ENOMEM);
    }
}

error_t replacing_file_t::write(void const* data, std::size_t length) noexcept {
    if (length == 0)
        return {};
    if (!file_)
        return detail::platform_error_text(EBADF);
    std::size_t const limit = detail::replacing_file_fail_after_bytes;
    if (limit != 0 && written_bytes_ + length > limit)
        return detail::platform_error_text(ENOSPC);
    if (std::fwrite(data, 1, length, file_) != length)
        return detail::platform_error_text(errno);
    written_bytes_ += length;
    return {};
}

error_t replacing_file_t::commit() noexcept {
    if (!file_)
        return detail::platform_error_text(EBADF);
    // Buffered bytes meet a full disk only here; its reason is the message.
    int failure = 0;
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0)
        failure = errno;
    if (std::fclose(file_) != 0 && failure == 0)
        failure = errno;
    file_ = nullptr;
    if (failure != 0) {
        abandon();
        return detail::platform_error_text(failure);
    }
    if (::rename(temporary_path_.c_str(), path_) != 0) {
        int const failure = errno;
        abandon();
        return detail::platform_error_text(failure);
    }
    std::string const committed = std::move(temporary_path_);
    temporary_path_.clear();
    // The rename is durable only once the directory is; a directory that
    // cannot be synced (some file systems refuse) still holds the new file.
    try {
        int const directory = ::open(directory_of_(committed).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            ::fsync(directory);
            ::close(directory);
        }
    } catch (...) {
    }
    return {};
}

void replacing_file_t::abandon() noexcept {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_path_.empty()) {
        ::unlink(temporary_path_.c_str());
        temporary_path_.clear();
    }
}

} // namespace ostra::quorvex
