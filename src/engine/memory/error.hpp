#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace ostra::quorvex {

namespace detail {

/// Messages dropped by carriers that still held them, since the start or the
/// last `forget_unreleased_errors` (error_testing.hpp); the test programs
/// fail a run that leaves any, so a consumer that forgets to release is
/// caught there.
inline std::atomic<std::size_t> unreleased_error_count{0};
/// The last message dropped so, for the report of the failing run.
inline std::atomic<char const*> last_unreleased_error{nullptr};

/// Counts `message` as dropped without a release.
inline void note_unreleased_error(char const* message) noexcept {
    last_unreleased_error.store(message, std::memory_order_relaxed);
    unreleased_error_count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace detail

/// Carries one static message text out of a fallible operation; no message
/// means success. Move-only, so that one message has one owner. Consumers take
/// the message out with `release`; a carrier destroyed or overwritten while it
/// still holds one never throws and never ends the process, but counts the
/// message in `detail::unreleased_error_count`, which the test programs check
/// after every run.
class error_t {
  public:
    /// Holds `message`, a static zero-terminated text, or nothing when null.
    error_t(char const* message = nullptr) noexcept : message_(message) {}
    /// Takes the other carrier's message; the other then holds none.
    error_t(error_t&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    error_t(error_t const&) = delete;
    error_t& operator=(error_t const&) = delete;

    /// Takes the other carrier's message; one held before is counted as dropped.
    error_t& operator=(error_t&& other) noexcept {
        if (this != &other)
            replace_(std::exchange(other.message_, nullptr));
        return *this;
    }

    /// Takes a new message; one held before is counted as dropped.
    error_t& operator=(char const* message) noexcept {
        replace_(message);
        return *this;
    }

    /// Counts a message still held as dropped.
    ~error_t() noexcept { replace_(nullptr); }

    /// True while a message is held, that is, on failure.
    explicit operator bool() const noexcept { return message_ != nullptr; }
    /// The held message, or null on success; the carrier keeps it.
    char const* what() const noexcept { return message_; }

    /// Hands the message out and leaves the carrier empty.
    [[nodiscard]] char const* release() noexcept { return std::exchange(message_, nullptr); }

    /// Drops the message on purpose, for a caller that answers the failure
    /// some other way; a plain `release()` whose text goes nowhere does not
    /// compile without a warning.
    void dismiss() noexcept { message_ = nullptr; }

  private:
    void replace_(char const* message) noexcept {
        if (char const* dropped = std::exchange(message_, message))
            detail::note_unreleased_error(dropped);
    }

    /// Static, zero-terminated text; never freed.
    char const* message_ = nullptr;
};

} // namespace ostra::quorvex
