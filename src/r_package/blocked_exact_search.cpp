#include "r_package/blocked_exact_search.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <R_ext/Utils.h>

#include "r_package/result_matrices.hpp"
#include "r_package/scalar_conversion.hpp"

namespace {

using clock_t_ = std::chrono::steady_clock;

/// A block of queries aims at this much time, so that a stop waits at most
/// about this long, while the blocks stay long enough that each thread's
/// share amortises the packing of the dataset.
constexpr double block_seconds = 0.5;
/// Queries per thread in the first block, before any time is measured.
constexpr std::size_t first_block_per_thread = 64;

void run_(exact_job_t& job) {
    std::size_t const bytes = vector_bytes(job.kind, job.dimension);
    std::size_t block = std::max<std::size_t>(1, job.threads * first_block_per_thread);
    for (std::size_t first = 0; first < job.rows && !job.stop.load(std::memory_order_relaxed);) {
        std::size_t const taken = std::min(block, job.rows - first);
        auto const start = clock_t_::now();
        quorvex_error_t error = nullptr;
        quorvex_exact_search(job.vectors.data(), job.count, bytes, job.queries.data() + first * bytes, taken, bytes,
                             job.kind, job.dimension, job.metric, job.wanted, job.threads,
                             job.keys.data() + first * job.wanted, job.wanted * sizeof(quorvex_key_t),
                             job.distances.data() + first * job.wanted, job.wanted * sizeof(quorvex_distance_t),
                             &error);
        if (error) {
            job.failure = error;
            break;
        }
        first += taken;
        job.done.store(first, std::memory_order_release);
        double const seconds = std::chrono::duration<double>(clock_t_::now() - start).count();
        // The next block takes about block_seconds at the rate just measured,
        // growing at most eightfold at a time.
        double const scaled = seconds > 0 ? double(taken) * block_seconds / seconds : double(taken) * 8;
        block = std::max<std::size_t>(1, static_cast<std::size_t>(std::min(scaled, double(taken) * 8)));
    }
    job.ended.store(true, std::memory_order_release);
}

void join_(exact_job_t& job) {
    if (job.worker.joinable())
        job.worker.join();
}

exact_job_t& job_of_(SEXP pointer) {
    if (TYPEOF(pointer) != EXTPTRSXP || !R_ExternalPtrAddr(pointer))
        cpp11::stop("Expected an exact search");
    return *static_cast<exact_job_t*>(R_ExternalPtrAddr(pointer));
}

void job_finalizer_(SEXP pointer) {
    delete static_cast<exact_job_t*>(R_ExternalPtrAddr(pointer));
    R_ClearExternalPtr(pointer);
}

void check_interrupt_(void*) { R_CheckUserInterrupt(); }

/// True when R has an interrupt pending, which this call takes; R's own
/// jump ends inside R_ToplevelExec instead of crossing native frames.
bool interrupted_() { return !R_ToplevelExec(check_interrupt_, nullptr); }

} // namespace

exact_job_t::~exact_job_t() {
    stop.store(true);
    join_(*this);
}

SEXP start_exact_job(std::unique_ptr<exact_job_t> job) {
    job->keys.assign(job->rows * job->wanted, 0);
    job->distances.assign(job->rows * job->wanted, 0);
    SEXP pointer = PROTECT(cpp11::safe[R_MakeExternalPtr](job.get(), R_NilValue, R_NilValue));
    cpp11::safe[R_RegisterCFinalizerEx](pointer, job_finalizer_, TRUE);
    exact_job_t& started = *job.release();
    UNPROTECT(1);
    if (started.wanted == 0 || started.rows == 0) {
        // Nothing to measure: every query is done, with no neighbours.
        started.done.store(started.rows);
        started.ended.store(true);
        return pointer;
    }
    try {
        started.worker = std::thread(run_, std::ref(started));
    } catch (...) {
        started.ended.store(true);
        cpp11::stop("Failed to start the thread of the exact search");
    }
    return pointer;
}

double cpp_exact_poll(SEXP pointer, int milliseconds) {
    exact_job_t& job = job_of_(pointer);
    auto const deadline = clock_t_::now() + std::chrono::milliseconds(milliseconds);
    while (!job.ended.load(std::memory_order_acquire) && clock_t_::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A failure ends the polling at once; its finish raises it.
    if (job.ended.load(std::memory_order_acquire))
        return static_cast<double>(job.failure ? job.rows : job.done.load(std::memory_order_acquire));
    if (interrupted_()) {
        job.stop.store(true);
        join_(job);
        return -1;
    }
    return static_cast<double>(job.done.load(std::memory_order_acquire));
}

cpp11::writable::list cpp_exact_finish(SEXP pointer) {
    exact_job_t& job = job_of_(pointer);
    join_(job);
    if (job.finished)
        cpp11::stop("The exact search has already ended");
    job.finished = true;
    if (job.failure)
        cpp11::stop("Exact search failed: %s", job.failure);
    if (job.done.load() < job.rows && job.wanted != 0)
        cpp11::stop("The exact search was stopped");
    if (job.owners.empty()) {
        // Positions among the dataset rows become 1-based row numbers.
        for (quorvex_key_t& key : job.keys)
            ++key;
    } else {
        // Positions among the stored vectors become the keys that own them.
        for (quorvex_key_t& key : job.keys)
            key = job.owners[static_cast<std::size_t>(key)];
    }
    return result_matrices(job.rows, job.wanted, job.keys.data(), job.distances.data());
}

void cpp_exact_abort(SEXP pointer) {
    exact_job_t& job = job_of_(pointer);
    job.stop.store(true);
    join_(job);
}
