#pragma once

#include <exception>
#include <stdexcept>
#include <utility>

namespace ostra::quorvex {

/// Carries one static message text out of a fallible operation; no message
/// means success. Move-only. A carrier still holding a message when it is
/// destroyed raises it as `std::runtime_error`, unless an exception is already
/// propagating, so an unreleased error never passes unnoticed: consumers take
/// the message out with `release` first.
class error_t {
  public:
    /// Holds `message`, a static zero-terminated text, or nothing when null.
    error_t(char const* message = nullptr) noexcept : message_(message) {}
    /// Takes the other carrier's message; the other then holds none.
    error_t(error_t&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    error_t(error_t const&) = delete;
    error_t& operator=(error_t const&) = delete;

    /// Takes the other carrier's message; one held before is raised as on destruction.
    error_t& operator=(error_t&& other) noexcept(false) {
        if (this != &other)
            replace_(std::exchange(other.message_, nullptr));
        return *this;
    }

    /// Takes a new message; one held before is raised as on destruction.
    error_t& operator=(char const* message) noexcept(false) {
        replace_(message);
        return *this;
    }

    /// Raises a message still held as `std::runtime_error`, unless an
    /// exception is propagating, in which case the message is dropped.
    ~error_t() noexcept(false) { raise_(std::exchange(message_, nullptr)); }

    /// True while a message is held, that is, on failure.
    explicit operator bool() const noexcept { return message_ != nullptr; }
    /// The held message, or null on success; the carrier keeps it.
    char const* what() const noexcept { return message_; }

    /// Hands the message out and leaves the carrier empty.
    char const* release() noexcept { return std::exchange(message_, nullptr); }

  private:
    void replace_(char const* message) noexcept(false) { raise_(std::exchange(message_, message)); }

    static void raise_(char const* message) noexcept(false) {
        if (message && std::uncaught_exceptions() == 0)
            throw std::runtime_error(message);
    }

    /// Static, zero-terminated text; never freed.
    char const* message_ = nullptr;
};

} // namespace ostra::quorvex
