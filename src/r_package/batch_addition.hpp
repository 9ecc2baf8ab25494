#pragma once

#include <cpp11.hpp>

/// Starts adding the rows of `vectors` under `ids` on `threads` threads and
/// returns the job (native_job.hpp). One driver thread runs the engine's
/// batch addition, whose outcome no thread count changes, handing it the
/// matrix's rows one at a time so that no copy of the whole matrix is made;
/// the rows linked after every round are the job's progress. The batch is
/// all or nothing: its finish saves once, or raises the batch's failure with
/// nothing of it added; an abort, also after the last round, leaves the
/// index as it was.
SEXP cpp_index_add_batch(SEXP index, cpp11::integers ids, SEXP vectors, int threads);
