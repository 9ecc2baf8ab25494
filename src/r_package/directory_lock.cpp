#include "r_package/directory_lock.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cpp11.hpp>

namespace {

char const* const lock_file_name = "/index.lock";
/// A save writes "index.quorvex.tmp-" and six random characters, then renames
/// it, and does the same for the digest beside it.
char const* const temporary_prefixes[] = {"index.quorvex.tmp-", "index.quorvex.digest.tmp-"};
std::size_t const temporary_suffix_length = 6;

} // namespace

int lock_directory(std::string const& directory) {
    std::string const path = directory + lock_file_name;
    int const descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        int const failure = errno;
        cpp11::stop("Cannot lock the index directory '%s': %s", directory.c_str(), std::strerror(failure));
    }
    int status;
    do
        status = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (status != 0 && errno == EINTR);
    if (status != 0) {
        int const failure = errno;
        ::close(descriptor);
        if (failure == EWOULDBLOCK)
            cpp11::stop("The index in '%s' is open for writing elsewhere (in another R process or another "
                        "handle of this one); close it there with index_close(), or read it with index_view()",
                        directory.c_str());
        cpp11::stop("Cannot lock the index directory '%s': %s", directory.c_str(), std::strerror(failure));
    }
    return descriptor;
}

void remove_leftover_temporaries(std::string const& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (!listing)
        return;
    while (dirent const* entry = ::readdir(listing)) {
        std::size_t const length = std::strlen(entry->d_name);
        for (char const* prefix : temporary_prefixes) {
            std::size_t const prefix_length = std::strlen(prefix);
            if (length == prefix_length + temporary_suffix_length &&
                std::strncmp(entry->d_name, prefix, prefix_length) == 0) {
                std::string const path = directory + "/" + entry->d_name;
                ::unlink(path.c_str());
            }
        }
    }
    ::closedir(listing);
}
