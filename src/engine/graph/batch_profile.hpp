#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostra::quorvex {

/// Where the time of batch insertions went while a profile was observed:
/// for each phase of a round, the wall time it took and the time the
/// threads spent in its work, so that threads times wall less busy is what
/// they waited at the phase's end. For measuring tools; an index never
/// observes one itself.
struct batch_profile_t {
    enum phase_t : std::size_t { search_k, members_k, links_k, repair_k, phases_k };
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<std::uint64_t> elements{0};
    /// Threads of the last batch observed.
    std::atomic<std::uint64_t> threads{0};
    /// Levels searched on a walk apart from the linking metric (codes), and
    /// those of them searched again on the linking metric.
    std::atomic<std::uint64_t> walked_levels{0};
    std::atomic<std::uint64_t> levels_searched_again{0};
    /// Wall time of whole batches, phases and the serial steps between them.
    std::atomic<std::uint64_t> total_nanoseconds{0};
    std::atomic<std::uint64_t> wall_nanoseconds[phases_k] = {};
    /// Summed over the threads, time spent inside a phase's items.
    std::atomic<std::uint64_t> busy_nanoseconds[phases_k] = {};
};

namespace detail {

/// Null unless a tool observes; then every batch adds its times.
inline std::atomic<batch_profile_t*> observed_batch_profile{nullptr};

inline std::uint64_t profile_clock() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

/// One batch's view of the observed profile, taken at its start, so that a
/// profile observed or dropped halfway does not split a batch.
class batch_profiler_t {
  public:
    batch_profiler_t(std::size_t threads, std::size_t elements) noexcept
        : profile_(observed_batch_profile.load(std::memory_order_acquire)) {
        if (!profile_)
            return;
        started_ = profile_clock();
        profile_->batches.fetch_add(1, std::memory_order_relaxed);
        profile_->elements.fetch_add(elements, std::memory_order_relaxed);
        profile_->threads.store(threads, std::memory_order_relaxed);
    }
    ~batch_profiler_t() {
        if (profile_)
            profile_->total_nanoseconds.fetch_add(profile_clock() - started_, std::memory_order_relaxed);
    }
    batch_profiler_t(batch_profiler_t const&) = delete;
    batch_profiler_t& operator=(batch_profiler_t const&) = delete;

    void count_round() const noexcept {
        if (profile_)
            profile_->rounds.fetch_add(1, std::memory_order_relaxed);
    }

    void count_walk(std::size_t walked, std::size_t searched_again) const noexcept {
        if (!profile_)
            return;
        profile_->walked_levels.fetch_add(walked, std::memory_order_relaxed);
        profile_->levels_searched_again.fetch_add(searched_again, std::memory_order_relaxed);
    }

    /// Runs the `count` items of a phase on `workers`, timed as `kind` when observed.
    template <typename workers_at, typename item_at>
    void run(workers_at& workers, batch_profile_t::phase_t kind, std::size_t count,
             item_at const& item) const noexcept {
        if (!profile_) {
            workers.run(count, item);
            return;
        }
        batch_profile_t* const profile = profile_;
        auto const timed = [&](std::size_t thread, std::size_t index) noexcept {
            std::uint64_t const from = profile_clock();
            item(thread, index);
            profile->busy_nanoseconds[kind].fetch_add(profile_clock() - from, std::memory_order_relaxed);
        };
        std::uint64_t const started = profile_clock();
        workers.run(count, timed);
        profile->wall_nanoseconds[kind].fetch_add(profile_clock() - started, std::memory_order_relaxed);
    }

    /// Runs `step` on the calling thread alone, timed as `kind` when observed.
    template <typename step_at> auto alone(batch_profile_t::phase_t kind, step_at const& step) const noexcept {
        if (!profile_)
            return step();
        std::uint64_t const from = profile_clock();
        auto const result = step();
        std::uint64_t const took = profile_clock() - from;
        profile_->wall_nanoseconds[kind].fetch_add(took, std::memory_order_relaxed);
        profile_->busy_nanoseconds[kind].fetch_add(took, std::memory_order_relaxed);
        return result;
    }

  private:
    batch_profile_t* profile_;
    std::uint64_t started_ = 0;
};

} // namespace detail

/// Adds the times of every later batch insertion of every index to `profile`
/// until the next call; null stops. The profile must outlive the observation.
inline void observe_batch_profile(batch_profile_t* profile) noexcept {
    detail::observed_batch_profile.store(profile, std::memory_order_release);
}

} // namespace ostra::quorvex
