#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cpp11.hpp>

#include "r_package/index_wrapper.hpp"

/// Native work that runs on worker threads while R's main thread waits for
/// it in short polls, drawing its progress and taking interrupts (Ctrl-C) in
/// between. Every long routine of the package is one: additions, searches,
/// exact and radius searches, compaction and verification. R starts a job,
/// polls it until every step is done, then either finishes it, which yields
/// its result, or, leaving any other way, aborts it: the workers stop at
/// their next step and whatever they changed is undone. A job on an index
/// keeps it busy from its start to its end, so that no other routine uses it
/// meanwhile; one without an index (an exact search of a data set) has
/// none.
class native_job_t {
  public:
    /// `wrapper` may be null; `total` counts the steps the polls report.
    native_job_t(IndexWrapper* wrapper, std::size_t total) : index_(wrapper), total_(total) {}
    native_job_t(native_job_t const&) = delete;
    native_job_t& operator=(native_job_t const&) = delete;
    /// A job must have been finished or aborted before it is destroyed.
    virtual ~native_job_t() = default;

    /// Waits up to `milliseconds` and returns the steps done, all of them
    /// once the workers ended (also early, after a failure).
    std::size_t wait(int milliseconds);
    /// Joins the workers and returns the job's result as an R object;
    /// raises the job's failure as an R error.
    SEXP finish();
    /// Stops and joins the workers and undoes their changes; does nothing
    /// after finish().
    void abort() noexcept;
    std::size_t total() const noexcept { return total_; }

  protected:
    /// Runs `work(worker)` on `threads` threads, or on this one when
    /// `threads` is 0. A work function touches no R object.
    void start(std::size_t threads, std::function<void(std::size_t)> work);
    /// Counts `steps` more as done; the last one wakes the waiting poll.
    void advance(std::size_t steps = 1) noexcept;
    /// Counts `done` steps as done in all, for work that reports totals.
    void reach(std::size_t done) noexcept;
    /// Counts the remaining steps as done after a failure or a stop.
    void end_early() noexcept;
    bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }
    /// Called by a worker whose work is complete but can still be taken
    /// back: counts every step as done, then waits for R's verdict, true when
    /// R finishes the job and false when it aborts it, so that an interrupt
    /// that comes after the last step still undoes the work.
    bool await_verdict() noexcept;
    /// The result once every worker has ended; may raise an R error.
    virtual SEXP conclude() = 0;
    /// Undoes what the workers did, once they ended without a conclusion.
    virtual void undo() noexcept {}

    /// The index the job keeps busy; null for none.
    IndexWrapper* const index_;

  private:
    void join_() noexcept;
    /// Tells a worker waiting in await_verdict() the outcome.
    void give_verdict_(bool keep) noexcept;

    std::size_t const total_;
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    /// 0 while R has not decided, 1 to keep the work, 2 to take it back.
    int verdict_ = 0;
    std::vector<std::thread> workers_;
    bool settled_ = false;
};

/// The external pointer that owns `job`, keeping `held` (the R objects its
/// workers read) alive with it; its finalizer aborts a job left running.
SEXP wrap_job(std::unique_ptr<native_job_t> job, SEXP held);

/// Wraps `job` as wrap_job does, keeping `first` and `second` (R's null
/// object for none) alive with it, then starts it with its run(); returns the
/// job's pointer.
template <typename job_at> SEXP wrap_and_run(std::unique_ptr<job_at> job, SEXP first, SEXP second) {
    job_at& started = *job;
    SEXP held = PROTECT(cpp11::safe[Rf_allocVector](VECSXP, 2));
    SET_VECTOR_ELT(held, 0, first);
    SET_VECTOR_ELT(held, 1, second);
    SEXP pointer = PROTECT(wrap_job(std::move(job), held));
    started.run();
    UNPROTECT(2);
    return pointer;
}

/// The routines behind every job: wait (the steps done and the steps in
/// all), finish and abort.
cpp11::writable::doubles cpp_job_wait(SEXP job, int milliseconds);
SEXP cpp_job_finish(SEXP job);
void cpp_job_abort(SEXP job);
