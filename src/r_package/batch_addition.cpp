#include "r_package/batch_addition.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "r_package/index_routines.hpp"

namespace {

void add_rows_(batch_job_t& job) {
    std::vector<double> vector(job.dimension);
    quorvex_index_t const index = job.wrapper->index;
    for (;;) {
        if (job.stop.load(std::memory_order_relaxed))
            return;
        std::size_t const row = job.next_row.fetch_add(1, std::memory_order_relaxed);
        if (row >= job.matrix.rows())
            return;
        job.matrix.read(row, vector.data());
        quorvex_error_t error = nullptr;
        quorvex_add(index, job.keys[row], vector.data(), quorvex_scalar_f64_k, &error);
        if (error) {
            {
                std::lock_guard<std::mutex> lock(job.failure_mutex);
                if (!job.failure || row < job.failure_row) {
                    job.failure = error;
                    job.failure_row = row;
                }
            }
            job.stop.store(true);
        }
        job.done_rows.fetch_add(1, std::memory_order_release);
    }
}

void join_(batch_job_t& job) {
    for (std::thread& worker : job.workers)
        if (worker.joinable())
            worker.join();
    job.workers.clear();
    job.wrapper->busy = false;
}

batch_job_t& job_of_(SEXP pointer) {
    if (TYPEOF(pointer) != EXTPTRSXP || !R_ExternalPtrAddr(pointer))
        cpp11::stop("Expected a batch addition");
    return *static_cast<batch_job_t*>(R_ExternalPtrAddr(pointer));
}

void job_finalizer_(SEXP pointer) {
    delete static_cast<batch_job_t*>(R_ExternalPtrAddr(pointer));
    R_ClearExternalPtr(pointer);
}

} // namespace

batch_job_t::~batch_job_t() {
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
    job->settled = true;
    job->wrapper = &wrapper;
    job->dimension = static_cast<std::size_t>(wrapper.dimension);
    job->keys.resize(rows);
    for (std::size_t row = 0; row != rows; ++row)
        job->keys[row] = static_cast<quorvex_key_t>(static_cast<std::uint32_t>(ids[static_cast<R_xlen_t>(row)]));

    begin_change(wrapper);
    quorvex_error_t error = nullptr;
    std::size_t const size = quorvex_size(wrapper.index, nullptr);
    if (size + rows > quorvex_capacity(wrapper.index, nullptr)) {
        quorvex_reserve(wrapper.index, size + rows, &error);
        if (error) {
            cpp11::stop("Failed to reserve capacity: %s", error);
        }
    }
    // The reservation grants one context per hardware thread; more workers
    // than that would only wait for one another.
    std::size_t const workers = std::max<std::size_t>(1, std::min(static_cast<std::size_t>(threads), rows));
    if (workers > static_cast<std::size_t>(cpp_hardware_threads()))
        quorvex_change_threads_add(wrapper.index, workers, nullptr);

    // The R objects stay alive with the job's pointer: the matrix's data is
    // read by the workers, the index pointer keeps the wrapper.
    SEXP held = PROTECT(cpp11::safe[Rf_allocVector](VECSXP, 2));
    SET_VECTOR_ELT(held, 0, index);
    SET_VECTOR_ELT(held, 1, vectors);
    SEXP pointer = PROTECT(cpp11::safe[R_MakeExternalPtr](job.get(), R_NilValue, held));
    cpp11::safe[R_RegisterCFinalizerEx](pointer, job_finalizer_, TRUE);
    batch_job_t& started = *job.release();
    UNPROTECT(2);

    started.settled = false;
    wrapper.busy = true;
    try {
        for (std::size_t t = 0; t != workers; ++t)
            started.workers.emplace_back(add_rows_, std::ref(started));
    } catch (...) {
        // Without a first thread nothing runs; with some, they take every row.
        if (started.workers.empty()) {
            started.settled = true;
            wrapper.busy = false;
            cpp11::stop("Failed to start the threads of the addition");
        }
    }
    return pointer;
}

double cpp_index_add_poll(SEXP pointer, int milliseconds) {
    batch_job_t& job = job_of_(pointer);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::size_t const done = job.done_rows.load(std::memory_order_acquire);
        bool const over = done >= job.matrix.rows() || job.stop.load();
        if (over || std::chrono::steady_clock::now() >= deadline)
            return static_cast<double>(over ? job.matrix.rows() : done);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void cpp_index_add_finish(SEXP pointer) {
    batch_job_t& job = job_of_(pointer);
    if (job.settled)
        cpp11::stop("The batch addition has already ended");
    join_(job);
    job.settled = true;
    IndexWrapper& wrapper = *job.wrapper;
    if (job.failure) {
        std::string const message = job.failure;
        int const row = static_cast<int>(job.failure_row) + 1;
        int const id = static_cast<int>(job.keys[job.failure_row]);
        if (!roll_back(wrapper))
            cpp11::stop("Failed to add vector: %s (row %d, id %d); the previous contents could not be reloaded",
                        message.c_str(), row, id);
        cpp11::stop("Failed to add vector: %s (row %d, id %d); nothing of the batch was added", message.c_str(), row,
                    id);
    }
    save_or_roll_back(wrapper);
}

void cpp_index_add_abort(SEXP pointer) {
    batch_job_t& job = job_of_(pointer);
    if (job.settled)
        return;
    job.stop.store(true);
    join_(job);
    job.settled = true;
    roll_back(*job.wrapper);
}
