#pragma once

#include <csignal>
#include <cstddef>

#include <sys/resource.h>

/// Limits the size of the files this process writes for the guard's life, as
/// a full disk would stop them: a write past the limit fails with EFBIG
/// instead of raising SIGXFSZ, which is ignored meanwhile.
class file_size_limit_t {
  public:
    explicit file_size_limit_t(std::size_t bytes) noexcept {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = static_cast<rlim_t>(bytes);
        applied_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    file_size_limit_t(file_size_limit_t const&) = delete;
    file_size_limit_t& operator=(file_size_limit_t const&) = delete;
    ~file_size_limit_t() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

    /// Whether the limit took effect.
    bool applied() const noexcept { return applied_; }

  private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
    bool applied_ = false;
};
