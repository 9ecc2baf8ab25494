#include "r_package/directory_lock.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cpp11.hpp>

namespace {

char const* const lock_file_name = "/index.lock";
/// A save writes "index.quorvex.tmp-" and six random characters, then renames
/// it, and does the same for the digest and the metric name beside it.
char const* const temporary_prefixes[] = {"index.quorvex.tmp-", "index.quorvex.digest.tmp-", "index.metric.tmp-"};
std::size_t const temporary_suffix_length = 6;
/// Attempts at locking a lock file that another process keeps replacing.
int const lock_attempts = 8;

/// The descriptors of the claims this process holds, closed in a forked
/// child before it runs anything else. The table is lock-free, since the
/// child may start while another thread of the parent changes it; a claim
/// that finds it full is still released by its owner, it is only not closed
/// early in children.
std::size_t const tracked_capacity = 1024;
std::atomic<int> tracked_[tracked_capacity];
std::once_flag tracking_started_;

void close_tracked_in_child_() {
    for (std::atomic<int>& slot : tracked_) {
        int const descriptor = slot.exchange(-1);
        if (descriptor >= 0)
            ::close(descriptor);
    }
}

void start_tracking_() {
    for (std::atomic<int>& slot : tracked_)
        slot.store(-1);
    ::pthread_atfork(nullptr, nullptr, &close_tracked_in_child_);
}

void track_(int descriptor) {
    std::call_once(tracking_started_, start_tracking_);
    for (std::atomic<int>& slot : tracked_) {
        int expected = -1;
        if (slot.compare_exchange_strong(expected, descriptor))
            return;
    }
}

void untrack_(int descriptor) {
    for (std::atomic<int>& slot : tracked_) {
        int expected = descriptor;
        if (slot.compare_exchange_strong(expected, -1))
            return;
    }
}

int exclusive_lock_(int descriptor) {
    int status;
    do
        status = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (status != 0 && errno == EINTR);
    return status == 0 ? 0 : errno;
}

[[noreturn]] void refuse_(std::string const& directory) {
    cpp11::stop("The index in '%s' is open for writing elsewhere (in another R process or another "
                "handle of this one); close it there with index_close(), or read it with index_view()",
                directory.c_str());
}

[[noreturn]] void fail_(std::string const& directory, int failure) {
    cpp11::stop("Cannot lock the index directory '%s': %s", directory.c_str(), std::strerror(failure));
}

/// Locks the lock file of `directory` and returns its descriptor, once the
/// file locked is the one the path names: a file unlinked between the open
/// and the lock is no claim, so the lock is taken again on the new one.
int lock_file_(std::string const& directory) {
    std::string const path = directory + lock_file_name;
    for (int attempt = 0; attempt != lock_attempts; ++attempt) {
        int const descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (descriptor < 0)
            fail_(directory, errno);
        int const failure = exclusive_lock_(descriptor);
        if (failure != 0) {
            ::close(descriptor);
            if (failure == EWOULDBLOCK)
                refuse_(directory);
            fail_(directory, failure);
        }
        struct stat locked {}, named {};
        if (::fstat(descriptor, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
            return descriptor;
        ::close(descriptor);
    }
    fail_(directory, EAGAIN);
}

} // namespace

void directory_lock_t::take(std::string const& directory) {
    release();
    int const file = lock_file_(directory);
    int const folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int const failure = folder < 0 ? errno : exclusive_lock_(folder);
    if (failure == EWOULDBLOCK) {
        ::close(folder);
        ::flock(file, LOCK_UN);
        ::close(file);
        refuse_(directory);
    }
    file_descriptor_ = file;
    directory_descriptor_ = -1;
    if (failure == 0)
        directory_descriptor_ = folder;
    else if (folder >= 0)
        ::close(folder);
    owner_ = ::getpid();
    track_(file_descriptor_);
    if (directory_descriptor_ >= 0)
        track_(directory_descriptor_);
}

void directory_lock_t::release() noexcept {
    if (file_descriptor_ < 0)
        return;
    if (owner_ == ::getpid()) {
        for (int const descriptor : {directory_descriptor_, file_descriptor_}) {
            if (descriptor < 0)
                continue;
            untrack_(descriptor);
            // A forked child may still hold copies of the description: the
            // explicit unlock drops the lock for all of them.
            ::flock(descriptor, LOCK_UN);
            ::close(descriptor);
        }
    }
    file_descriptor_ = -1;
    directory_descriptor_ = -1;
    owner_ = 0;
}

bool directory_lock_t::held_here() const noexcept { return file_descriptor_ >= 0 && owner_ == ::getpid(); }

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
