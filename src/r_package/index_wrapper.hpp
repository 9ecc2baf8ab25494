#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <cpp11.hpp>

#include "flat_interface/quorvex.h"

/// What R holds for one opened index, through an external pointer. The index
/// file is rewritten after every addition; `dirty` tells that the last such
/// save failed, so that the finalizer tries once more.
struct IndexWrapper {
    /// The flat handle; null when there is none.
    quorvex_index_t index = nullptr;
    /// The dimension the index was opened with.
    std::uint64_t dimension = 0;
    /// The directory followed by "/index.quorvex".
    std::string path;
    /// Set before the save that follows an addition, cleared when it succeeds.
    bool dirty = false;

    /// Descriptor of the directory's lock file while this handle holds the
    /// writer's lock, else -1. Closing it releases the lock.
    int lock_descriptor = -1;
    /// Whether the handle is a read-only view of a mapped file.
    bool read_only = false;
    /// Kinds and flag of the index, from the options or the file's header:
    /// the flat interface has no getters for them.
    quorvex_metric_kind_t metric_kind = quorvex_metric_unknown_k;
    quorvex_scalar_kind_t scalar_kind = quorvex_scalar_unknown_k;
    bool multi = false;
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
    /// Saves a dirty index once more, ignoring the outcome, frees it and
    /// releases the directory's lock.
    ~IndexWrapper();
};

/// Appended to a directory: the index file's path.
extern char const* const index_file_name;
/// Whether the file at `path` can be opened for reading; one that cannot counts as absent.
bool file_exists(std::string const& path);
/// The message of a failed flat call, copied before the handle goes.
std::string message_of(quorvex_error_t error);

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

/// Makes the external pointer that owns `wrapper`, with the finalizer.
SEXP wrap_index(std::unique_ptr<IndexWrapper> wrapper);

SEXP cpp_index_new(int dimension, std::string const& directory);
void cpp_index_add(SEXP index, int id, cpp11::doubles vector);
int cpp_index_size(SEXP index);
cpp11::writable::list cpp_index_search(SEXP index, SEXP query, int k);
