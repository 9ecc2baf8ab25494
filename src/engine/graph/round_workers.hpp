#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Threads that live for a whole batch and run one phase after another on
// command. A batch has hundreds of short phases; starting and joining
// threads for each of them cost more than the smaller phases themselves.

namespace ostra::quorvex::detail {

/// Lets a sibling hyper-thread run while this one waits for a flag.
inline void pause_cpu() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

/// The calling thread and up to `threads - 1` helpers. `run(work)` calls
/// `work(thread)` once on every one of them, the caller as thread 0, and
/// returns when all calls have returned. A thread the platform refuses
/// leaves fewer helpers: work that takes its items from a shared counter
/// then still gets every item done.
class round_workers_t {
  public:
    explicit round_workers_t(std::size_t threads) noexcept {
        try {
            helpers_.reserve(threads > 1 ? threads - 1 : 0);
            for (std::size_t thread = 1; thread < threads; ++thread)
                helpers_.emplace_back(&round_workers_t::serve_, this, thread);
        } catch (...) {
        }
    }

    ~round_workers_t() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_.store(true, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        for (std::thread& helper : helpers_)
            helper.join();
    }

    round_workers_t(round_workers_t const&) = delete;
    round_workers_t& operator=(round_workers_t const&) = delete;

    /// Threads that run every phase, the caller included.
    std::size_t size() const noexcept { return helpers_.size() + 1; }

    template <typename work_at> void run(work_at const& work) noexcept {
        work_ = &work;
        call_ = [](void const* state, std::size_t thread) noexcept { (*static_cast<work_at const*>(state))(thread); };
        pending_.store(helpers_.size(), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        work(std::size_t(0));
        for (std::size_t spin = 0; spin != spin_limit_ && pending_.load(std::memory_order_acquire) != 0; ++spin)
            pause_cpu();
        if (pending_.load(std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return pending_.load(std::memory_order_acquire) == 0; });
        }
    }

  private:
    /// Waits spun before sleeping: long enough to bridge the short serial
    /// steps between phases, short enough not to take a shared machine's
    /// cores from others while the caller works alone.
    static constexpr std::size_t spin_limit_ = 1u << 11;

    void serve_(std::size_t thread) noexcept {
        std::uint64_t seen = 0;
        for (;;) {
            std::uint64_t generation = generation_.load(std::memory_order_acquire);
            for (std::size_t spin = 0; spin != spin_limit_ && generation == seen; ++spin) {
                pause_cpu();
                generation = generation_.load(std::memory_order_acquire);
            }
            if (generation == seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
                generation = generation_.load(std::memory_order_acquire);
            }
            seen = generation;
            if (closing_.load(std::memory_order_relaxed))
                return;
            call_(work_, thread);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    /// Counts the phases started; a helper runs a phase when it changes.
    std::atomic<std::uint64_t> generation_{0};
    /// Helpers still running the current phase.
    std::atomic<std::size_t> pending_{0};
    /// Set, with a last phase started, when the helpers are to end.
    std::atomic<bool> closing_{false};
    void const* work_ = nullptr;
    void (*call_)(void const*, std::size_t) noexcept = nullptr;
};

} // namespace ostra::quorvex::detail
