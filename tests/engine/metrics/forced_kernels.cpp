// Lets a run of the test program choose the distance kernels of the whole
// process: QUORVEX_TEST_KERNELS=serial (or avx2, avx512) runs every suite on
// that set. The library itself reads no environment.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/metrics/metric_kernels.hpp"

namespace {

class forced_kernels_t : public testing::Environment {
  public:
    void SetUp() override {
        char const* const name = std::getenv("QUORVEX_TEST_KERNELS");
        // A failed assertion here would only mark every test skipped, which
        // CTest counts as no failure: the run ends instead.
        if (name && *name && !ostra::quorvex::change_kernel_set(name)) {
            std::fprintf(stderr, "QUORVEX_TEST_KERNELS names a set this processor lacks: %s\n", name);
            std::exit(1);
        }
    }
};

testing::Environment* const forced_kernels_ = testing::AddGlobalTestEnvironment(new forced_kernels_t);

} // namespace
