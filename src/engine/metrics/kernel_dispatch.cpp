#include <atomic>
#include <cstring>

#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/processor_features.hpp"

namespace ostra::quorvex {
namespace {

/// Every pair measured by its serial routine: the reference and the fallback.
constexpr kernel_set_t serial_set_{"serial", {}};

bool processor_has_avx2_() noexcept {
    processor_features_t const& features = processor_features();
    return features.avx2 && features.f16c;
}

bool processor_has_avx512_() noexcept {
    processor_features_t const& features = processor_features();
    return features.avx2 && features.f16c && features.avx512f;
}

/// Every set by name, widest first, with the processor test it needs.
struct named_set_t {
    char const* name;
    kernel_set_t const* (*set)() noexcept;
    bool (*runs)() noexcept;
};

kernel_set_t const* serial_kernel_set_() noexcept { return &serial_set_; }
bool always_() noexcept { return true; }

constexpr named_set_t named_sets_[] = {
    {"avx512", &avx512_kernel_set, &processor_has_avx512_},
    {"avx2", &avx2_kernel_set, &processor_has_avx2_},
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

kernel_set_t const* widest_set_() noexcept {
    for (named_set_t const& named : named_sets_)
        if (kernel_set_t const* set = named.runs() ? named.set() : nullptr)
            return set;
    return &serial_set_;
}

/// Null until the first batch asks. A set may be built at its first use (the
/// AVX-512 one is), so the pointer is published with release and read with
/// acquire: a thread that sees it also sees the set it points to.
std::atomic<kernel_set_t const*> active_set_{nullptr};

} // namespace

kernel_set_t const& active_kernel_set() noexcept {
    kernel_set_t const* set = active_set_.load(std::memory_order_acquire);
    if (set)
        return *set;
    kernel_set_t const* expected = nullptr;
    set = widest_set_();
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
