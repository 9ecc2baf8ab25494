#include <cstddef>

#include <gtest/gtest.h>

#include "engine/memory/error.hpp"
#include "engine/memory/error_testing.hpp"

// Every test program of the engine fails when some code path destroyed an
// error carrier that still held its message: that message was lost to the
// caller. CTest runs each test in a process of its own, so the failing
// process names the test that lost it.

namespace {

class unreleased_errors_check_t : public ::testing::Environment {
  public:
    void SetUp() override { ostra::quorvex::detail::forget_unreleased_errors(); }
    void TearDown() override {
        std::size_t const dropped = ostra::quorvex::detail::unreleased_error_count.load();
        char const* const last = ostra::quorvex::detail::last_unreleased_error.load();
        EXPECT_EQ(dropped, 0u) << "messages lost without a release; the last: " << (last ? last : "(none)");
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new unreleased_errors_check_t);

} // namespace
