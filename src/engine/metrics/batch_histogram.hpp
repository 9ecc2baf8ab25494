#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostra::quorvex {

/// How many batches of each size the built-in metrics measured while a
/// histogram was observed: the sizes the kernels must be fast on. For
/// measuring tools; an index never observes one itself.
struct batch_histogram_t {
    /// counts[n] for batches of n vectors, the last bin for `bins - 1` or more.
    static constexpr std::size_t bins = 65;
    std::atomic<std::uint64_t> counts[bins] = {};
};

namespace detail {
/// Null unless a tool observes; then every batch adds one to its bin.
inline std::atomic<batch_histogram_t*> observed_batches{nullptr};
} // namespace detail

/// Counts every later batch of every thread in `histogram` until the next
/// call; null stops counting. The histogram must outlive the observation.
inline void observe_batches(batch_histogram_t* histogram) noexcept {
    detail::observed_batches.store(histogram, std::memory_order_release);
}

/// Adds a batch of `count` vectors to the observed histogram, if any. Off,
/// it costs one relaxed load against the hundreds of nanoseconds of a batch.
inline void count_batch(std::size_t count) noexcept {
    if (batch_histogram_t* const histogram = detail::observed_batches.load(std::memory_order_acquire))
        histogram->counts[count < batch_histogram_t::bins ? count : batch_histogram_t::bins - 1].fetch_add(
            1, std::memory_order_relaxed);
}

} // namespace ostra::quorvex
