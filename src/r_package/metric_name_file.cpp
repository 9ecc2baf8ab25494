/*
 * Reads, replaces or removes a one-line text file inside an index directory. Reading reports a
 * missing file through a flag instead of an error. Writing fills a temporary file, then syncs,
 * sets its mode, closes and renames it; the first failure is remembered, skips the mode and rename
 * steps, and ends in an R error once the temporary file is unlinked.
 */
#include "r_package/metric_name_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cpp11.hpp>

namespace {

char const* const name_file_ = "/index.metric";
/// The longest name file read: metric names are a few letters.
constexpr std::size_t longest_name_ = 64;

// One write may take only part of the bytes, so the loop continues from where it stopped.
bool write_all_(int descriptor, char const* bytes, std::size_t length) {
    while (length != 0) {
        ssize_t const written = ::write(descriptor, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Takes the error number as an argument because a cleanup call such as unlink may overwrite errno
// first.
[[noreturn]] void fail_(std::string const& path, int failure) {
    cpp11::stop("Failed to write the metric name file '%s': %s", path.c_str(), std::strerror(failure));
}

} // namespace

std::string read_metric_name(std::string const& directory, bool& present) {
    present = false;
    std::string const path = directory + name_file_;
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO.
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    char text[longest_name_];
    ssize_t got;
    do
        got = ::read(descriptor, text, sizeof text);
    while (got < 0 && errno == EINTR);
    ::close(descriptor);
    if (got < 0)
        return {};
    present = true;
    // The line end stays in the text: a stored "cosine" comes back as 7 bytes.
    return std::string(text, static_cast<std::size_t>(got));
}

void write_metric_name(std::string const& directory, std::string const& name, bool present) {
    std::string const path = directory + name_file_;
    if (!present) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            fail_(path, errno);
        return;
    }
    std::vector<char> temporary(path.begin(), path.end());
    char const suffix[] = ".tmp-XXXXXX";
    // sizeof counts the terminating null too, which mkostemp needs.
    temporary.insert(temporary.end(), suffix, suffix + sizeof suffix);
    int const descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0)
        fail_(path, errno);
    std::string const text = name + "\n";
    int failure = 0;
    if (!write_all_(descriptor, text.data(), text.size()) || ::fsync(descriptor) != 0)
        failure = errno;
    // As readable as a file that fopen creates: 0666 less the umask.
    mode_t const mask = ::umask(0);
    ::umask(mask);
    // mkostemp creates the file as 0600; a umask of 022 makes it 0644 here.
    if (failure == 0 && ::fchmod(descriptor, 0666 & ~mask) != 0)
        failure = errno;
    if (::close(descriptor) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && ::rename(temporary.data(), path.c_str()) != 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(temporary.data());
        fail_(path, failure);
    }
    int const folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}
