#pragma once

#include <string>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"

// Tests that switch the process's distance kernels put them back on leaving.

namespace flat_test {

/// Restores the kernels the process ran before the scope.
class kernels_scope_t {
  public:
    kernels_scope_t() : previous_(quorvex_kernels(nullptr)) {}
    /// Runs `kernels` within the scope: a set this processor must run.
    explicit kernels_scope_t(char const* kernels) : kernels_scope_t() {
        quorvex_error_t error = nullptr;
        quorvex_change_kernels(kernels, &error);
        EXPECT_EQ(error, nullptr) << (error ? error : "");
    }
    ~kernels_scope_t() { quorvex_change_kernels(previous_.c_str(), nullptr); }
    kernels_scope_t(kernels_scope_t const&) = delete;
    kernels_scope_t& operator=(kernels_scope_t const&) = delete;

  private:
    std::string previous_;
};

} // namespace flat_test
