#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cpp11.hpp>

#include "flat_interface/quorvex.h"
#include "r_package/directory_lock.hpp"

/// What R holds for one opened index, through an external pointer. Unless
/// `saves_each_change` is off, the index file is rewritten after every
/// change; `dirty` tells that the last such save failed, so that the
/// finalizer tries once more.
struct IndexWrapper {
    /// The flat handle; null when there is none.
    quorvex_index_t index = nullptr;
    /// The dimension the index was opened with.
    std::uint64_t dimension = 0;
    /// The directory followed by "/index.quorvex"; empty for an index kept in
    /// memory only.
    std::string path;
    /// Whether every change is saved to `path` as it is made.
    bool saves_each_change = true;
    /// Whether changes were made since the last save (or since the start).
    bool unsaved = false;
    /// Set before the save that follows an addition, cleared when it succeeds.
    bool dirty = false;

    /// The writer's claim on the directory, held by a handle of index_open().
    directory_lock_t lock;
    /// The process that opened the handle. A forked process holds a copy of
    /// the wrapper that must not change the index nor save it: the opener's
    /// next save would write over whatever it saved.
    pid_t owner = ::getpid();
    /// A read-only descriptor of the index file as last loaded or saved, else
    /// -1, so that a failed change is rolled back from that file's bytes even
    /// when its path names it no more (the directory was moved or deleted).
    int saved_descriptor = -1;
    /// The status of that file when it was loaded or saved: with the
    /// descriptor held open its inode cannot be reused, so the same inode
    /// with the same size and times is the same file, unwritten since.
    struct stat saved_status {};
    /// Whether the index was ever loaded from its file or saved to it.
    bool has_file = false;
    /// Set while a handle opened for writing has given its directory's claim
    /// up (see claim_handover.hpp); it then neither changes nor saves.
    bool claim_released = false;
    /// Whether the handle is a read-only view of a mapped file.
    bool read_only = false;
    /// Search breadths of this handle; a load resets the index's own, so they
    /// are applied again after every reload.
    std::size_t expansion_add = 128;
    std::size_t expansion_search = 64;
    /// Set while a batch addition's workers use the index; other routines
    /// wait for it to end rather than race with them.
    bool busy = false;
    /// Set when a rollback could not restore the previous contents; the
    /// handle then refuses everything but release.
    bool broken = false;

    IndexWrapper() = default;
    IndexWrapper(IndexWrapper const&) = delete;
    IndexWrapper& operator=(IndexWrapper const&) = delete;
    /// Saves a dirty index once more (only in the process that opened it),
    /// ignoring the outcome, frees it and releases the directory's lock.
    ~IndexWrapper();

    /// Whether this process opened the handle.
    bool owned_here() const noexcept { return owner == ::getpid(); }
    /// Keeps a descriptor of the index file just loaded or saved at `path`
    /// as the source of later rollbacks, dropping the previous one.
    void remember_saved_file() noexcept;
};

/// Appended to a directory: the index file's path.
extern char const* const index_file_name;
/// Whether the index file at `path` is there to be read: a regular file that
/// can be opened for reading. One that cannot be opened counts as absent;
/// anything but a regular file (a directory, a FIFO, a device) raises an R
/// error, found without blocking.
bool file_exists(std::string const& path);
/// What `path` names, found without blocking: 0 nothing that can be opened
/// for reading, 1 a regular file, 2 anything else.
int cpp_file_kind(std::string const& path);
/// The message of a failed flat call, copied before the handle goes.
std::string message_of(quorvex_error_t error);
/// The message of a failed load of the file at `path`: a file refused by its
/// digest is named, so that the user knows which file not to trust.
std::string load_failure_of(quorvex_error_t error, std::string const& path);

/// What the index is: its kinds, dimensions and multi flag.
quorvex_description_t described(quorvex_index_t index);

/// Why a loaded or viewed index cannot be used: its file names a metric code
/// that gives no metric (for its scalar kind), so it could neither search nor
/// add. Empty when the index has a metric.
std::string metric_less_reason(quorvex_index_t index);

/// The wrapper behind an R index object, after the four handle checks; raises
/// an R error when one fails.
IndexWrapper& validated_wrapper(SEXP index);

/// As validated_wrapper, and further refuses a handle whose batch addition
/// is still running or whose rollback failed.
IndexWrapper& usable_wrapper(SEXP index);

/// Makes the external pointer that owns `wrapper`, with the finalizer and
/// the tag that marks it as an index handle.
SEXP wrap_index(std::unique_ptr<IndexWrapper> wrapper);
/// The wrapper behind `pointer` when it is an index handle made by
/// wrap_index, null when it was freed; raises an R error for any other
/// object or external pointer.
IndexWrapper* wrapper_address(SEXP pointer);

SEXP cpp_index_new(int dimension, std::string const& directory);
void cpp_index_add(SEXP index, int id, cpp11::doubles vector);
int cpp_index_size(SEXP index);
cpp11::writable::list cpp_index_search(SEXP index, SEXP query, int k);
