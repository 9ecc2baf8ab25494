/*
 * Runs a batch addition behind an R external pointer, so that R stays free while a driver thread
 * works. The driver publishes its progress through done_rows and its end through stop, and polling
 * reads both. Finish, abort and the destructor each join the driver before they save or roll back,
 * and settled keeps the outcome from being applied twice.
 */
#include "r_package/batch_addition.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "r_package/index_routines.hpp"

namespace {

void fail_(batch_job_t& job, quorvex_error_t message) {
    std::lock_guard<std::mutex> lock(job.failure_mutex);
    // The first failure is kept and later ones are dropped.
    if (!job.failure)
        job.failure = message;
}

/// Between rounds of the batch: the rows linked so far, and whether to stop.
int report_round_(void* state, size_t added) {
    batch_job_t& job = *static_cast<batch_job_t*>(state);
    job.done_rows.store(added, std::memory_order_release);
    // A nonzero answer asks the engine to end the batch.
    return job.stop.load() ? 1 : 0;
}

/// One row of the matrix, as doubles, for the engine's copy of the batch.
void read_row_(void* state, size_t row, void* output) {
    static_cast<batch_job_t*>(state)->matrix.read(row, static_cast<double*>(output));
}

void add_rows_(batch_job_t& job) {
    quorvex_error_t error = nullptr;
    quorvex_add_batch_read(job.wrapper->index, job.keys.data(), job.rows, read_row_, &job, quorvex_scalar_f64_k,
                           job.threads, report_round_, &job, &error);
    if (error)
        fail_(job, error);
    // Set after the failure is stored and on success too, so stop means that the batch is over or
    // should be, not that it was aborted.
    job.stop.store(true);
}

void join_(batch_job_t& job) {
    for (std::thread& worker : job.workers)
        if (worker.joinable())
            worker.join();
    job.workers.clear();
    // Cleared only after the join, so the wrapper counts as busy for as long as the driver may
    // touch the index.
    job.wrapper->busy = false;
}

batch_job_t& job_of_(SEXP pointer) {
    if (TYPEOF(pointer) != EXTPTRSXP || !R_ExternalPtrAddr(pointer))
        cpp11::stop("Expected a batch addition");
    return *static_cast<batch_job_t*>(R_ExternalPtrAddr(pointer));
}

void job_finalizer_(SEXP pointer) {
    delete static_cast<batch_job_t*>(R_ExternalPtrAddr(pointer));
    // With the address cleared, job_of_ refuses the pointer from then on.
    R_ClearExternalPtr(pointer);
}

} // namespace

batch_job_t::~batch_job_t() {
    // A job dropped by R without a finish or an abort is treated as aborted.
    if (settled)
        return;
    stop.store(true);
    join_(*this);
    roll_back(*wrapper);
}

SEXP cpp_index_add_batch(SEXP index, cpp11::integers ids, SEXP vectors, int threads) {
    IndexWrapper& wrapper = writable_wrapper(index);
    matrix_rows_t const matrix(vectors);
    std::size_t const rows = matrix.rows();
    if (static_cast<std::uint64_t>(matrix.columns()) != wrapper.dimension)
        cpp11::stop("Vector length (%zu) does not match index dimension (%zu)", matrix.columns(),
                    static_cast<std::size_t>(wrapper.dimension));
    if (static_cast<std::size_t>(ids.size()) != rows)
        cpp11::stop("%d ids given for %zu vectors", static_cast<int>(ids.size()), rows);

    auto job = std::make_unique<batch_job_t>(matrix);
    // Until the driver is about to start there is nothing to join or roll back, so an exception on
    // the way destroys the job without either.
    job->settled = true;
    job->wrapper = &wrapper;
    job->rows = rows;
    job->dimension = static_cast<std::size_t>(wrapper.dimension);
    job->keys.resize(rows);
    // The cast to 32 unsigned bits comes first, so an id of -1 becomes 4294967295 before it is
    // turned into a key.
    for (std::size_t row = 0; row != rows; ++row)
        job->keys[row] = static_cast<quorvex_key_t>(static_cast<std::uint32_t>(ids[static_cast<R_xlen_t>(row)]));

    begin_change(wrapper);
    // The batch raises the capacity and the thread counts itself.
    job->threads = std::max<std::size_t>(1, std::min(static_cast<std::size_t>(threads), rows));

    // The R objects stay alive with the job's pointer: the matrix's data is
    // read by the driver, the index pointer keeps the wrapper.
    SEXP held = PROTECT(cpp11::safe[Rf_allocVector](VECSXP, 2));
    SET_VECTOR_ELT(held, 0, index);
    SET_VECTOR_ELT(held, 1, vectors);
    SEXP pointer = PROTECT(cpp11::safe[R_MakeExternalPtr](job.get(), R_NilValue, held));
    cpp11::safe[R_RegisterCFinalizerEx](pointer, job_finalizer_, TRUE);
    // Ownership passes to R only once the finalizer is registered; until then the unique_ptr frees
    // the job if an R call fails.
    batch_job_t& started = *job.release();
    UNPROTECT(2);

    started.settled = false;
    wrapper.busy = true;
    try {
        started.workers.emplace_back(add_rows_, std::ref(started));
    } catch (...) {
        // The finalizer owns the job by now, and this keeps its later run from rolling back a
        // batch that did not start.
        started.settled = true;
        wrapper.busy = false;
        cpp11::stop("Failed to start the threads of the addition");
    }
    return pointer;
}

double cpp_index_add_poll(SEXP pointer, int milliseconds) {
    batch_job_t& job = job_of_(pointer);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::size_t const done = job.done_rows.load(std::memory_order_acquire);
        bool const over = job.stop.load();
        // Once stop is set the full row count is returned, even after a failure, so it marks the
        // end and not success. Finish raises the failure.
        if (over || std::chrono::steady_clock::now() >= deadline)
            return static_cast<double>(over ? job.rows : done);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void cpp_index_add_finish(SEXP pointer) {
    batch_job_t& job = job_of_(pointer);
    if (job.settled)
        cpp11::stop("The batch addition has already ended");
    join_(job);
    // Set before the save or rollback, because those paths can raise an error and the destructor
    // must not roll back again.
    job.settled = true;
    IndexWrapper& wrapper = *job.wrapper;
    // Read without the mutex, as the driver that writes it has been joined.
    if (job.failure) {
        std::string const message = job.failure;
        if (!roll_back(wrapper))
            cpp11::stop("Failed to add the vectors: %s; the previous contents could not be reloaded",
                        message.c_str());
        cpp11::stop("Failed to add the vectors: %s; nothing of the batch was added", message.c_str());
    }
    save_or_roll_back(wrapper);
}

void cpp_index_add_abort(SEXP pointer) {
    batch_job_t& job = job_of_(pointer);
    // Aborting after a finish or an earlier abort does nothing, so R cleanup code can call it in
    // either case.
    if (job.settled)
        return;
    job.stop.store(true);
    join_(job);
    job.settled = true;
    roll_back(*job.wrapper);
}
