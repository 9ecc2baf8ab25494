/*
 * Carries a job from start to end. `start` marks the wrapper busy and launches the threads,
 * `advance` and `end_early` move the count that `wait` watches, and `finish` or `abort` joins the
 * threads and settles the job once. R owns the job through an external pointer, whose finalizer
 * aborts it if unsettled and then deletes it.
 */
#include "r_package/worker_job.hpp"

#include <chrono>
#include <utility>

namespace {

SEXP job_tag_() { return cpp11::safe[Rf_install]("davururorir_worker_job"); }

void job_finalizer_(SEXP pointer) {
    auto* job = static_cast<worker_job_t*>(R_ExternalPtrAddr(pointer));
    if (!job)
        return;
    // Must come before the delete, since destroying a thread that was not joined ends the process.
    job->abort();
    delete job;
    R_ClearExternalPtr(pointer);
}

} // namespace

void worker_job_t::start(std::size_t threads, std::function<void(std::size_t)> work) {
    // Stays set until `join_`, even when the work runs on this thread.
    wrapper_.busy = true;
    if (threads == 0 || total_ == 0) {
        work(0);
        return;
    }
    try {
        for (std::size_t t = 0; t != threads; ++t)
            workers_.emplace_back(work, t);
    } catch (...) {
        // With one thread running, it takes every step; with none, this one does.
        if (workers_.empty())
            work(0);
    }
}

void worker_job_t::advance(std::size_t steps) noexcept {
    std::size_t const now = done_.fetch_add(steps, std::memory_order_acq_rel) + steps;
    if (now >= total_) {
        // Taking the lock keeps the wake-up from falling between a waiter's check and its sleep,
        // where it would be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.notify_all();
    }
}

void worker_job_t::end_early() noexcept {
    stop_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    // Claims every step as done, so `wait` stops waiting though work was left out.
    done_.store(total_, std::memory_order_release);
    ended_.notify_all();
}

std::size_t worker_job_t::wait(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                    [this] { return done_.load(std::memory_order_acquire) >= total_; });
    // Workers may still advance after `end_early`, so the count can pass the total and is capped.
    std::size_t const done = done_.load(std::memory_order_acquire);
    return done < total_ ? done : total_;
}

void worker_job_t::join_() noexcept {
    for (std::thread& worker : workers_)
        if (worker.joinable())
            worker.join();
    workers_.clear();
    wrapper_.busy = false;
}

SEXP worker_job_t::finish() {
    if (settled_)
        cpp11::stop("The job has already ended");
    join_();
    // Set before `conclude`, which may raise an error; the finalizer's `abort` then does nothing.
    settled_ = true;
    return conclude();
}

void worker_job_t::abort() noexcept {
    if (settled_)
        return;
    stop_.store(true);
    join_();
    settled_ = true;
    undo();
}

SEXP wrap_job(std::unique_ptr<worker_job_t> job, SEXP held) {
    SEXP pointer = PROTECT(cpp11::safe[R_MakeExternalPtr](job.get(), job_tag_(), held));
    cpp11::safe[R_RegisterCFinalizerEx](pointer, job_finalizer_, TRUE);
    // Until the finalizer is registered the `unique_ptr` owns the job, so an earlier error still
    // frees it.
    job.release();
    UNPROTECT(1);
    return pointer;
}

worker_job_t& job_at(SEXP pointer) {
    // The type is tested first, as the tag and address exist only for external pointers.
    if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != job_tag_() || !R_ExternalPtrAddr(pointer))
        cpp11::stop("Expected a running job");
    return *static_cast<worker_job_t*>(R_ExternalPtrAddr(pointer));
}

bool cpp_job_wait(SEXP job, int milliseconds) {
    worker_job_t& running = job_at(job);
    return running.wait(milliseconds) >= running.total();
}

SEXP cpp_job_finish(SEXP job) { return job_at(job).finish(); }

void cpp_job_abort(SEXP job) { job_at(job).abort(); }
