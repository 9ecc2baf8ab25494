#pragma once

#include <string>

#include <sys/types.h>

/// The writer's claim on an index directory: an exclusive `flock` on the
/// file "index.lock" in it and on the directory itself. The locks belong to
/// open file descriptions, so a second claim fails from another process and
/// from this one alike, and they go when the claim is released or the
/// process dies. The directory's lock is what outlives a deleted lock file:
/// a writer that finds "index.lock" gone creates a new one, but the directory
/// it must also lock is the same. Filesystems that cannot lock a directory
/// (some network ones) keep the lock file alone.
///
/// A forked process shares the parent's descriptions; it never holds the
/// claim: its copies of the descriptors are closed as it starts, and the
/// claim's release, in the process that took it, drops the locks whatever
/// copies remain.
class directory_lock_t {
  public:
    directory_lock_t() = default;
    directory_lock_t(directory_lock_t const&) = delete;
    directory_lock_t& operator=(directory_lock_t const&) = delete;
    ~directory_lock_t() { release(); }

    /// Takes the claim on `directory` without waiting. Raises an R error
    /// naming the directory when another writer holds it or the lock cannot
    /// be taken.
    void take(std::string const& directory);
    /// Drops the claim, in the process that took it; in any other process it
    /// only forgets the descriptors, which the fork already closed there.
    void release() noexcept;
    /// Whether the claim was taken by this process and is still held.
    bool held_here() const noexcept;

  private:
    int file_descriptor_ = -1;
    int directory_descriptor_ = -1;
    pid_t owner_ = 0;
};

/// Removes the temporary files that saves interrupted by a crash left beside
/// the index file. Only the lock holder may call it: a live save of another
/// writer would otherwise lose its file.
void remove_leftover_temporaries(std::string const& directory);
