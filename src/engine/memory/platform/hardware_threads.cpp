/*
 * Counts the processors the calling thread may run on, preferring the Linux affinity mask to the
 * standard library's figure, which serves as fallback when the mask gives 0. The result is at
 * least 1.
 */
#include "engine/memory/platform/hardware_threads.hpp"

#include <thread>

#if defined(__linux__)
#include <cerrno>
#include <sched.h>
#endif

namespace ostra::quorvex {
namespace {

#if defined(__linux__)
/// Processors in the affinity mask, or 0 when it cannot be read.
std::size_t affinity_count_() noexcept {
    cpu_set_t fixed;
    CPU_ZERO(&fixed);
    if (::sched_getaffinity(0, sizeof(fixed), &fixed) == 0)
        return static_cast<std::size_t>(CPU_COUNT(&fixed));
    if (errno != EINVAL)
        return 0;

    // EINVAL: the kernel's mask is wider than the fixed set; grow it.
    for (std::size_t processors = 2 * CPU_SETSIZE; processors <= (std::size_t(1) << 20); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (!set)
            return 0;
        // The size in bytes is rounded up to whole mask words, and the macros ending in _S need it
        // because the set has no fixed size.
        std::size_t const bytes = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(bytes, set);
        int const status = ::sched_getaffinity(0, bytes, set);
        // Saved at once, because a later library call may overwrite `errno`.
        int const failure = errno;
        std::size_t const count = status == 0 ? static_cast<std::size_t>(CPU_COUNT_S(bytes, set)) : 0;
        CPU_FREE(set);
        if (status == 0)
            return count;
        if (failure != EINVAL)
            return 0;
    }
    return 0;
}
#else
std::size_t affinity_count_() noexcept { return 0; }
#endif

} // namespace

std::size_t hardware_threads() noexcept {
    std::size_t const allowed = affinity_count_();
    if (allowed > 0)
        return allowed;
    unsigned const reported = std::thread::hardware_concurrency();
    // The standard lets `hardware_concurrency` return 0 when the number is unknown.
    return reported > 0 ? reported : 1;
}

} // namespace ostra::quorvex
