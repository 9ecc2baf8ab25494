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
//
// A phase is a count of items, and it ends when its items are done, not
// when every helper has looked at it: a helper the system has not run yet,
// on a busy machine or still waking from sleep, would otherwise hold up a
// phase it has nothing left to do in. A helper that comes late finds the
// items taken and waits for the next phase.

namespace ostra::quorvex::detail {

/// Lets a sibling hyper-thread run while this one waits for a flag.
inline void pause_cpu() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

/// The calling thread and up to `threads - 1` helpers. `run(count, item)`
/// calls `item(thread, i)` once for every i below `count`, on the caller
/// (as thread 0) and whichever helpers join, each under its own thread
/// number, and returns when every call has returned; `count` is below
/// 2^32 - 1, as a batch's elements and links are. A thread the platform
/// refuses leaves fewer helpers; the caller alone still does every item.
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
            closing_.store(true);
            claims_.store(next_phase_());
        }
        wake_.notify_all();
        for (std::thread& helper : helpers_)
            helper.join();
    }

    round_workers_t(round_workers_t const&) = delete;
    round_workers_t& operator=(round_workers_t const&) = delete;

    /// Threads that may run a phase's items, the caller included.
    std::size_t size() const noexcept { return helpers_.size() + 1; }

    template <typename item_at> void run(std::size_t count, item_at const& item) noexcept {
        if (count == 0)
            return;
        // The new phase is opened before its count and work change, so that a
        // helper late from the last phase can no longer take an item of it.
        std::uint64_t const phase = next_phase_();
        claims_.store(phase | opening_);
        work_ = &item;
        call_ = [](void const* state, std::size_t thread, std::size_t index) noexcept {
            (*static_cast<item_at const*>(state))(thread, index);
        };
        count_.store(count);
        done_.store(0);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            claims_.store(phase);
        }
        if (!helpers_.empty())
            wake_.notify_all();
        take_items_(0, phase_of_(phase));
        for (std::size_t spin = 0; spin != spin_limit_ && done_.load() != count; ++spin)
            pause_cpu();
        if (done_.load() != count) {
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [&] { return done_.load() == count; });
        }
    }

  private:
    /// Waits spun before sleeping: long enough to bridge the short serial
    /// steps between phases, short enough not to take a shared machine's
    /// cores from others while the caller works alone.
    static constexpr std::size_t spin_limit_ = 1u << 11;
    /// `claims_` holds the phase number in its high half and the next item
    /// to take in its low half.
    static constexpr unsigned phase_shift_ = 32;
    /// The next item while a phase is being set up: none can be taken yet.
    static constexpr std::uint64_t opening_ = 0xFFFFFFFFu;

    static std::uint64_t phase_of_(std::uint64_t claims) noexcept { return claims >> phase_shift_; }
    std::uint64_t next_phase_() const noexcept { return (phase_of_(claims_.load()) + 1) << phase_shift_; }

    /// Takes and runs items of `phase` until none is left or another phase
    /// began. A successful take keeps the phase from ending until the item
    /// is done, so the phase's work and count stay valid meanwhile.
    void take_items_(std::size_t thread, std::uint64_t phase) noexcept {
        std::uint64_t claims = claims_.load();
        for (;;) {
            if (phase_of_(claims) != phase)
                return;
            if ((claims & opening_) == opening_) {
                pause_cpu();
                claims = claims_.load();
                continue;
            }
            std::size_t const index = static_cast<std::size_t>(claims & opening_);
            std::size_t const count = count_.load();
            if (index >= count)
                return;
            if (!claims_.compare_exchange_weak(claims, claims + 1))
                continue;
            call_(work_, thread, index);
            if (done_.fetch_add(1) + 1 == count) {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_.notify_one();
            }
            claims = claims_.load();
        }
    }

    void serve_(std::size_t thread) noexcept {
        std::uint64_t seen = 0;
        for (;;) {
            std::uint64_t phase = phase_of_(claims_.load());
            for (std::size_t spin = 0; spin != spin_limit_ && phase == seen; ++spin) {
                pause_cpu();
                phase = phase_of_(claims_.load());
            }
            if (phase == seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return phase_of_(claims_.load()) != seen; });
                phase = phase_of_(claims_.load());
            }
            seen = phase;
            if (closing_.load())
                return;
            take_items_(thread, phase);
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    /// The running phase and its next item; see `phase_shift_`. Its
    /// operations, with those on the count, are sequentially consistent, so
    /// that a take that succeeds read the count of its own phase.
    std::atomic<std::uint64_t> claims_{0};
    std::atomic<std::size_t> count_{0};
    /// Items of the running phase that have returned.
    std::atomic<std::size_t> done_{0};
    /// Set, with a last phase started, when the helpers are to end.
    std::atomic<bool> closing_{false};
    void const* work_ = nullptr;
    void (*call_)(void const*, std::size_t, std::size_t) noexcept = nullptr;
};

} // namespace ostra::quorvex::detail
