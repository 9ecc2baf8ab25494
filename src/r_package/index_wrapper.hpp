#pragma once

#include <cstdint>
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

    IndexWrapper() = default;
    IndexWrapper(IndexWrapper const&) = delete;
    IndexWrapper& operator=(IndexWrapper const&) = delete;
    /// Saves a dirty index once more, ignoring the outcome, then frees it.
    ~IndexWrapper();
};

/// The wrapper behind an R index object, after the four handle checks; raises
/// an R error when one fails.
IndexWrapper& validated_wrapper(SEXP index);

SEXP cpp_index_new(int dimension, std::string const& directory);
void cpp_index_add(SEXP index, int id, cpp11::doubles vector);
int cpp_index_size(SEXP index);
cpp11::writable::list cpp_index_search(SEXP index, SEXP query, int k);
