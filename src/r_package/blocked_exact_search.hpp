#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <cpp11.hpp>

#include "flat_interface/quorvex.h"

/// One exact search in progress: the `wanted` nearest of `count` vectors for
/// each of `rows` queries, all packed one after the other in `kind`. A native
/// worker runs the flat exact search over blocks of queries on `threads`
/// threads each, counting the queries done, and stops between blocks when
/// asked. R starts the job, polls it from its main thread, which takes
/// interrupts, and then finishes it (the result lists) or aborts it.
struct exact_job_t {
    std::vector<std::uint8_t> vectors;
    std::vector<std::uint8_t> queries;
    std::size_t count = 0;
    std::size_t rows = 0;
    quorvex_scalar_kind_t kind = quorvex_scalar_unknown_k;
    std::size_t dimension = 0;
    quorvex_metric_kind_t metric = quorvex_metric_unknown_k;
    /// At most `count`.
    std::size_t wanted = 0;
    std::size_t threads = 1;
    /// The keys owning the vectors, by position; empty when the positions
    /// become row numbers from 1.
    std::vector<quorvex_key_t> owners;

    /// `wanted` results per query, query after query.
    std::vector<quorvex_key_t> keys;
    std::vector<quorvex_distance_t> distances;

    /// Queries whose results are written, in order.
    std::atomic<std::size_t> done{0};
    /// Set by an abort or an interrupt: the worker starts no further block.
    std::atomic<bool> stop{false};
    /// Set by the worker as it ends.
    std::atomic<bool> ended{false};
    /// The flat search's failure, a static text; read after the join.
    quorvex_error_t failure = nullptr;
    std::thread worker;
    /// Whether the results were handed to R.
    bool finished = false;

    exact_job_t() = default;
    exact_job_t(exact_job_t const&) = delete;
    exact_job_t& operator=(exact_job_t const&) = delete;
    /// Stops and joins a worker that still runs.
    ~exact_job_t();
};

/// Starts the worker of a job whose inputs are filled and returns the job's
/// external pointer, which owns it.
SEXP start_exact_job(std::unique_ptr<exact_job_t> job);
/// Waits up to `milliseconds` for the worker and returns the queries done
/// (all of them after a failure), or -1 when R was interrupted meanwhile,
/// after the worker has stopped.
double cpp_exact_poll(SEXP job, int milliseconds);
/// Joins the worker and returns list(ids = , distances = ), raising its failure.
cpp11::writable::list cpp_exact_finish(SEXP job);
/// Stops the worker and joins it.
void cpp_exact_abort(SEXP job);
