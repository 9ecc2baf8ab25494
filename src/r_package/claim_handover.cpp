#include "r_package/claim_handover.hpp"

#include <string>

#include <sys/stat.h>

#include "r_package/index_wrapper.hpp"

namespace {

IndexWrapper& directory_writer_(SEXP index) {
    IndexWrapper& wrapper = usable_wrapper(index);
    if (wrapper.read_only || wrapper.path.empty())
        cpp11::stop("Only a handle opened for writing from a directory holds a claim on it");
    if (!wrapper.owned_here())
        cpp11::stop("The index was opened for writing by another process, which holds its claim");
    return wrapper;
}

bool same_time_(struct timespec const& a, struct timespec const& b) noexcept {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// Whether the file at `path` is the one `wrapper` last loaded or saved, as
/// it was then. Every writer replaces the file by renaming a new one over
/// it, which gives it a new inode; the held descriptor keeps the old inode
/// from being reused. A file written in place keeps its inode but not its
/// change time, which no caller can set back.
bool holds_saved_file_(IndexWrapper const& wrapper) {
    struct stat named {};
    bool const present = ::stat(wrapper.path.c_str(), &named) == 0;
    if (!wrapper.has_file)
        return !present;
    if (!present || wrapper.saved_descriptor < 0)
        return false;
    struct stat const& saved = wrapper.saved_status;
    return named.st_dev == saved.st_dev && named.st_ino == saved.st_ino && named.st_size == saved.st_size &&
           same_time_(named.st_mtim, saved.st_mtim) && same_time_(named.st_ctim, saved.st_ctim);
}

} // namespace

void cpp_index_release_claim(SEXP index) {
    IndexWrapper& wrapper = directory_writer_(index);
    if (wrapper.unsaved || wrapper.dirty)
        cpp11::stop("The index holds changes not saved to its file; save them before giving up its claim");
    wrapper.lock.release();
    wrapper.claim_released = true;
}

bool cpp_index_reclaim(SEXP index) {
    IndexWrapper& wrapper = directory_writer_(index);
    if (!wrapper.claim_released)
        return true;
    std::string const directory = wrapper.path.substr(0, wrapper.path.size() - std::string(index_file_name).size());
    wrapper.lock.take(directory);
    if (!holds_saved_file_(wrapper)) {
        wrapper.lock.release();
        return false;
    }
    wrapper.claim_released = false;
    return true;
}
