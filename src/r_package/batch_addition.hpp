#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <cpp11.hpp>

#include "r_package/index_wrapper.hpp"
#include "r_package/matrix_rows.hpp"

/// One batch addition in progress. R starts it, polls it from its main
/// thread (drawing progress and taking interrupts in between, in R code), and
/// then either finishes it (one save, or a rollback when the batch or the
/// save failed) or aborts it (the batch stops and the index is rolled back).
/// One driver thread runs the engine's batch addition on `threads`
/// threads, whose outcome no thread count changes, handing it the matrix's
/// rows one at a time so that no copy of the whole matrix is made; it reports the rows linked after every round and stops at
/// the next round once `stop` is set. The driver reads only what the job
/// holds: the matrix's data, kept alive by the job's R object, and a copy of
/// the keys.
struct batch_job_t {
    IndexWrapper* wrapper = nullptr;
    matrix_rows_t matrix;
    std::size_t rows = 0;
    std::size_t dimension = 0;
    std::vector<quorvex_key_t> keys;

    /// Threads of the engine's batch.
    std::size_t threads = 1;

    /// Rows linked so far, as the last round reported them.
    std::atomic<std::size_t> done_rows{0};
    /// Set by an abort, or by the driver once the batch has ended.
    std::atomic<bool> stop{false};

    std::mutex failure_mutex;
    /// The batch's failure (static text), under failure_mutex.
    quorvex_error_t failure = nullptr;

    std::vector<std::thread> workers;
    /// Whether the workers were joined and the job's outcome applied.
    bool settled = false;

    explicit batch_job_t(matrix_rows_t rows_of) : matrix(rows_of) {}
    batch_job_t(batch_job_t const&) = delete;
    batch_job_t& operator=(batch_job_t const&) = delete;
    /// Stops and joins workers that still run and rolls the index back.
    ~batch_job_t();
};

/// Starts the driver of a batch adding the rows of `vectors` under `ids` on
/// `threads` threads; returns the job's external pointer.
SEXP cpp_index_add_batch(SEXP index, cpp11::integers ids, SEXP vectors, int threads);
/// Waits up to `milliseconds` for the batch and returns the rows done.
double cpp_index_add_poll(SEXP job, int milliseconds);
/// Joins the driver, then saves once; on a failure rolls back and raises it.
void cpp_index_add_finish(SEXP job);
/// Stops the batch, joins the driver and rolls the index back.
void cpp_index_add_abort(SEXP job);
