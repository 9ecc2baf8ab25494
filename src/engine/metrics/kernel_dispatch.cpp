#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>

#include "engine/memory/platform/processor_features.hpp"
#include "engine/metrics/kernel_targets.hpp"
#include "engine/metrics/metric_kernels.hpp"

namespace ostra::quorvex {
namespace {

/// Every pair measured by its serial routine: the reference and the fallback.
constexpr kernel_set_t serial_set_{"serial", {}};

#if QUORVEX_X86_KERNELS
bool processor_has_avx2_() noexcept {
    processor_features_t const features = processor_features();
    return features.avx2 && features.f16c;
}

bool processor_has_avx512_() noexcept {
    processor_features_t const features = processor_features();
    return features.avx2 && features.f16c && features.avx512f;
}
#endif

/// Every set by name, widest first, with the processor test it needs.
struct named_set_t {
    char const* name;
    kernel_set_t const* (*set)() noexcept;
    bool (*runs)() noexcept;
};

kernel_set_t const* serial_kernel_set_() noexcept { return &serial_set_; }
bool always_() noexcept { return true; }

/// The dispatch table: a new instruction set is one line here, above the
/// narrower ones, with the processor test its features need.
constexpr named_set_t named_sets_[] = {
#if QUORVEX_X86_KERNELS
    {"avx512", &kernels_avx512::kernel_set, &processor_has_avx512_},
    {"avx2", &kernels_avx2::kernel_set, &processor_has_avx2_},
#endif
    {"serial", &serial_kernel_set_, &always_},
};

named_set_t const* named_(char const* name) noexcept {
    for (named_set_t const& named : named_sets_)
        if (std::strcmp(name, named.name) == 0)
            return &named;
    return nullptr;
}

/// The named set when this build has it and the processor runs it, else null.
kernel_set_t const* runnable_set_(char const* name) noexcept {
    named_set_t const* named = named_(name);
    return named && named->runs() ? named->set() : nullptr;
}

/// The rows the choice of the default set measures: few enough to stay in
/// the first-level cache, so that the arithmetic is timed and not the memory.
constexpr std::size_t probe_rows_ = 32, probe_elements_ = 128;

/// Batch sizes as the graph produces them: mostly 2 to 8 vectors while
/// building, about 8 while searching, some full registers and longer runs.
constexpr std::size_t probe_batches_[] = {2, 3, 5, 8, 8, 12, 16, 32};

/// Nanoseconds `set` takes for one round of the probe batches, squared L2
/// and cosine over binary32 vectors.
double probe_round_(kernel_set_t const& set, float const* query, void const* const* rows) noexcept {
    float distances[probe_rows_];
    auto const start = std::chrono::steady_clock::now();
    for (kernel_slot_t slot : {kernel_slot_t::l2sq_f32_k, kernel_slot_t::cos_f32_k})
        for (std::size_t count : probe_batches_)
            set.kernels[static_cast<std::size_t>(slot)](query, rows, count, probe_elements_, distances);
    std::chrono::duration<double, std::nano> const taken = std::chrono::steady_clock::now() - start;
    return taken.count();
}

/// The set the process starts on: of the sets the processor runs, the one
/// that measures fastest on a short probe, the widest among equals. Every
/// set gives the same bits, so the choice changes speed only. The probe
/// takes well under a millisecond; the rounds alternate between the sets
/// and each keeps its best, so that another program taking the processor
/// for a moment does not decide it.
kernel_set_t const* fastest_set_() noexcept {
    kernel_set_t const* candidates[std::size(named_sets_)];
    std::size_t count = 0;
    for (named_set_t const& named : named_sets_)
        if (kernel_set_t const* set = named.runs() ? named.set() : nullptr)
            if (set != &serial_set_)
                candidates[count++] = set;
    if (count == 0)
        return &serial_set_;
    if (count == 1)
        return candidates[0];

    float values[probe_rows_ + 1][probe_elements_];
    for (std::size_t r = 0; r != probe_rows_ + 1; ++r)
        for (std::size_t i = 0; i != probe_elements_; ++i)
            values[r][i] = static_cast<float>((r * 31 + i * 17) % 97) * 0.125f - 6.0f;
    void const* rows[probe_rows_];
    for (std::size_t r = 0; r != probe_rows_; ++r)
        rows[r] = values[r + 1];

    constexpr int rounds = 24;
    double best[std::size(named_sets_)];
    for (std::size_t c = 0; c != count; ++c)
        best[c] = probe_round_(*candidates[c], values[0], rows);
    for (int round = 0; round != rounds; ++round)
        for (std::size_t c = 0; c != count; ++c) {
            double const taken = probe_round_(*candidates[c], values[0], rows);
            best[c] = taken < best[c] ? taken : best[c];
        }
    // Widest first: a narrower set must be clearly faster to be chosen.
    std::size_t chosen = 0;
    for (std::size_t c = 1; c != count; ++c)
        if (best[c] < best[chosen] * 0.97)
            chosen = c;
    return candidates[chosen];
}

/// Null until the first batch asks. A set may be built at its first use (the
/// AVX-512 one is), so the pointer is published with release and read with
/// acquire: a thread that sees it also sees the set it points to.
std::atomic<kernel_set_t const*> active_set_{nullptr};

/// The fastest set for each combination of the features the sets need, null
/// until measured: one entry serves a process, the others a test that hides
/// features.
constexpr std::size_t feature_combinations_ = 128;
std::atomic<kernel_set_t const*> fastest_sets_[feature_combinations_];
std::mutex measuring_;

std::size_t feature_combination_() noexcept {
    processor_features_t const features = processor_features();
    return std::size_t(features.avx2) | std::size_t(features.f16c) << 1 | std::size_t(features.avx512f) << 2 |
           std::size_t(features.avx512bw) << 3 | std::size_t(features.fma) << 4 |
           std::size_t(features.avx512vnni) << 5 | std::size_t(features.avxvnni) << 6;
}

} // namespace

kernel_set_t const& default_kernel_set() noexcept {
    std::atomic<kernel_set_t const*>& fastest = fastest_sets_[feature_combination_()];
    if (kernel_set_t const* chosen = fastest.load(std::memory_order_acquire))
        return *chosen;
    // Measured once, by the first caller; any others wait for its choice.
    std::lock_guard<std::mutex> lock(measuring_);
    kernel_set_t const* chosen = fastest.load(std::memory_order_acquire);
    if (!chosen) {
        chosen = fastest_set_();
        fastest.store(chosen, std::memory_order_release);
    }
    return *chosen;
}

kernel_set_t const& active_kernel_set() noexcept {
    kernel_set_t const* set = active_set_.load(std::memory_order_acquire);
    if (set)
        return *set;
    kernel_set_t const* expected = nullptr;
    set = &default_kernel_set();
    if (!active_set_.compare_exchange_strong(expected, set, std::memory_order_acq_rel, std::memory_order_acquire))
        set = expected;
    return *set;
}

bool change_kernel_set(char const* name) noexcept {
    kernel_set_t const* set = runnable_set_(name);
    if (!set)
        return false;
    active_set_.store(set, std::memory_order_release);
    return true;
}

bool kernel_set_available(char const* name) noexcept { return runnable_set_(name) != nullptr; }

bool kernel_set_known(char const* name) noexcept { return named_(name) != nullptr; }

} // namespace ostra::quorvex
