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

/// Native work on an index that runs on worker threads while R's main thread
/// waits for it in short polls, between which R takes interrupts (Ctrl-C).
/// The R code then either finishes the job, which yields its result, or,
/// leaving any other way, aborts it: the workers stop at their next step
/// and whatever they changed is undone. The index is busy from the start to
/// the end, so no other routine uses it meanwhile.
class worker_job_t {
  public:
    worker_job_t(IndexWrapper& wrapper, std::size_t total) : wrapper_(wrapper), total_(total) {}
    worker_job_t(worker_job_t const&) = delete;
    worker_job_t& operator=(worker_job_t const&) = delete;
    /// A job must have been finished or aborted before it is destroyed.
    virtual ~worker_job_t() = default;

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
    /// Counts the remaining steps as done after a failure or a stop.
    void end_early() noexcept;
    bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }
    /// The result once every worker has ended; may raise an R error.
    virtual SEXP conclude() = 0;
    /// Undoes what the workers did, once they ended without a conclusion.
    virtual void undo() noexcept = 0;

    IndexWrapper& wrapper_;

  private:
    void join_() noexcept;

    std::size_t const total_;
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::thread> workers_;
    bool settled_ = false;
};

/// The external pointer that owns `job`, keeping `held` (the R objects its
/// workers read) alive with it; its finalizer aborts a job left running.
SEXP wrap_job(std::unique_ptr<worker_job_t> job, SEXP held);
/// The job behind a pointer made by wrap_job; raises an R error for any other.
worker_job_t& job_at(SEXP pointer);

/// The routines behind every job: wait (true once every step is done),
/// finish and abort.
bool cpp_job_wait(SEXP job, int milliseconds);
SEXP cpp_job_finish(SEXP job);
void cpp_job_abort(SEXP job);
