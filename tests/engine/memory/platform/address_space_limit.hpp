#pragma once

#include <cstddef>

#include <sys/resource.h>

/// Whether the build runs under AddressSanitizer or ThreadSanitizer, whose
/// allocators treat a limit on the address space as a fatal error: the tests
/// that impose one skip themselves there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizers_forbid_address_limits = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitizers_forbid_address_limits = true;
#else
inline constexpr bool sanitizers_forbid_address_limits = false;
#endif
#else
inline constexpr bool sanitizers_forbid_address_limits = false;
#endif

/// Limits this process's address space to `bytes`, for good: meant for a
/// child process of a death test. False when the limit cannot be set.
inline bool limit_address_space(std::size_t bytes) noexcept {
    rlimit limited{};
    getrlimit(RLIMIT_AS, &limited);
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    if (limited.rlim_max != RLIM_INFINITY && limited.rlim_max < limited.rlim_cur)
        return false;
    return setrlimit(RLIMIT_AS, &limited) == 0;
}
