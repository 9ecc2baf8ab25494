#include "r_package/native_job.hpp"

#include <chrono>
#include <utility>

namespace {

SEXP job_tag_() { return cpp11::safe[Rf_install]("davururorir_native_job"); }

void job_finalizer_(SEXP pointer) {
    auto* job = static_cast<native_job_t*>(R_ExternalPtrAddr(pointer));
    if (!job)
        return;
    job->abort();
    delete job;
    R_ClearExternalPtr(pointer);
}

/// The job behind a pointer made by wrap_job; raises an R error for any other.
native_job_t& job_at_(SEXP pointer) {
    if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != job_tag_() || !R_ExternalPtrAddr(pointer))
        cpp11::stop("Expected a running job");
    return *static_cast<native_job_t*>(R_ExternalPtrAddr(pointer));
}

} // namespace

void native_job_t::start(std::size_t threads, std::function<void(std::size_t)> work) {
    if (index_)
        index_->busy = true;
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

void native_job_t::advance(std::size_t steps) noexcept {
    std::size_t const now = done_.fetch_add(steps, std::memory_order_acq_rel) + steps;
    if (now >= total_) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
}

void native_job_t::reach(std::size_t done) noexcept {
    done_.store(done < total_ ? done : total_, std::memory_order_release);
    if (done >= total_) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
}

void native_job_t::end_early() noexcept {
    stop_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    done_.store(total_, std::memory_order_release);
    changed_.notify_all();
}

bool native_job_t::await_verdict() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.store(total_, std::memory_order_release);
    changed_.notify_all();
    changed_.wait(lock, [this] { return verdict_ != 0; });
    return verdict_ == 1;
}

void native_job_t::give_verdict_(bool keep) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    verdict_ = keep ? 1 : 2;
    changed_.notify_all();
}

std::size_t native_job_t::wait(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [this] { return done_.load(std::memory_order_acquire) >= total_; });
    std::size_t const done = done_.load(std::memory_order_acquire);
    return done < total_ ? done : total_;
}

void native_job_t::join_() noexcept {
    for (std::thread& worker : workers_)
        if (worker.joinable())
            worker.join();
    workers_.clear();
    if (index_)
        index_->busy = false;
}

SEXP native_job_t::finish() {
    if (settled_)
        cpp11::stop("The job has already ended");
    give_verdict_(true);
    join_();
    settled_ = true;
    return conclude();
}

void native_job_t::abort() noexcept {
    if (settled_)
        return;
    stop_.store(true);
    give_verdict_(false);
    join_();
    settled_ = true;
    undo();
}

SEXP wrap_job(std::unique_ptr<native_job_t> job, SEXP held) {
    SEXP pointer = PROTECT(cpp11::safe[R_MakeExternalPtr](job.get(), job_tag_(), held));
    cpp11::safe[R_RegisterCFinalizerEx](pointer, job_finalizer_, TRUE);
    job.release();
    UNPROTECT(1);
    return pointer;
}

cpp11::writable::doubles cpp_job_wait(SEXP job, int milliseconds) {
    native_job_t& running = job_at_(job);
    std::size_t const done = running.wait(milliseconds);
    return cpp11::writable::doubles({static_cast<double>(done), static_cast<double>(running.total())});
}

namespace {

/// Drops a settled job's hold on the R objects it read (a batch's matrix,
/// the queries), however the settling ends. R runs a finalizer only in a
/// collection after the one that found its object unreachable, so objects
/// held until then would outlive the call by one more collection: a
/// matrix added and then removed would keep its memory past `gc()`.
struct held_release_t {
    SEXP job;
    ~held_release_t() { R_SetExternalPtrProtected(job, R_NilValue); }
};

} // namespace

SEXP cpp_job_finish(SEXP job) {
    native_job_t& running = job_at_(job);
    held_release_t const release{job};
    return running.finish();
}

void cpp_job_abort(SEXP job) {
    native_job_t& running = job_at_(job);
    held_release_t const release{job};
    running.abort();
}
