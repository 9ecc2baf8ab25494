#pragma once

#include <cpp11.hpp>

/// Starts the search of the exact `k` nearest stored vectors of each query
/// row, measured on the vectors as the index stores them and in its metric,
/// so that they are the neighbours a perfect graph search would find, with
/// the same distances to the bit. Returns the job (see exact_job_t), whose
/// finish gives the lists "ids" and "distances" as n by min(k, size)
/// matrices; in an index with several vectors per id, an id appears once for
/// each of its vectors among the nearest.
SEXP cpp_index_exact_search(SEXP index, SEXP queries, int k, int threads);
