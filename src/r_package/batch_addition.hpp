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
/// then either finishes it (one save, or a rollback when an addition or the
/// save failed) or aborts it (the workers stop and the index is rolled back).
/// The workers read only what the job holds: the matrix's rows, kept alive by
/// the job's R object, and a copy of the keys.
struct batch_job_t {
    IndexWrapper* wrapper = nullptr;
    matrix_rows_t matrix;
    std::size_t dimension = 0;
    std::vector<quorvex_key_t> keys;

    /// The next row to claim, and the rows whose addition has ended.
    std::atomic<std::size_t> next_row{0};
    std::atomic<std::size_t> done_rows{0};
    /// Set by an abort or a failure: workers claim no further rows.
    std::atomic<bool> stop{false};

    std::mutex failure_mutex;
    /// The first failure's message (static text) and row, under failure_mutex.
    quorvex_error_t failure = nullptr;
    std::size_t failure_row = 0;

    std::vector<std::thread> workers;
    /// Whether the workers were joined and the job's outcome applied.
    bool settled = false;

    explicit batch_job_t(matrix_rows_t rows) : matrix(rows) {}
    batch_job_t(batch_job_t const&) = delete;
    batch_job_t& operator=(batch_job_t const&) = delete;
    /// Stops and joins workers that still run and rolls the index back.
    ~batch_job_t();
};

/// Reserves room for the batch and starts `threads` workers adding the rows
/// of `vectors` under `ids`; returns the job's external pointer.
SEXP cpp_index_add_batch(SEXP index, cpp11::integers ids, SEXP vectors, int threads);
/// Waits up to `milliseconds` for the workers and returns the rows done.
double cpp_index_add_poll(SEXP job, int milliseconds);
/// Joins the workers, then saves once; on a failure rolls back and raises it.
void cpp_index_add_finish(SEXP job);
/// Stops the workers, joins them and rolls the index back.
void cpp_index_add_abort(SEXP job);
