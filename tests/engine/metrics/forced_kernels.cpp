// Lets a run of the test program choose the distance kernels of the whole
// process: QUORVEX_TEST_KERNELS=serial (or avx2, avx512, avx512f for
// AVX-512 without BW, avx2nofma for AVX2 without FMA, avx512novnni and
// avx2novnni for those sets without the byte dot products) runs every suite on
// that set, on this processor made the one the set is meant for. The library itself reads no environment.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "engine/memory/platform/processor_features_testing.hpp"
#include "engine/metrics/kernel_test_support.hpp"

namespace {

class forced_kernels_t : public testing::Environment {
  public:
    void SetUp() override {
        char const* const name = std::getenv("QUORVEX_TEST_KERNELS");
        if (!name || !*name)
            return;
        std::optional<kernel_test::kernel_target_t> const target = kernel_test::kernel_target_named(name);
        // A failed assertion here would only mark every test skipped, which
        // CTest counts as no failure: the run ends instead.
        if (target)
            ostra::quorvex::detail::hide_processor_features(target->hidden);
        if (!target || !ostra::quorvex::change_kernel_set(target->set)) {
            std::fprintf(stderr, "QUORVEX_TEST_KERNELS names a set this processor lacks: %s\n", name);
            std::exit(1);
        }
    }
};

testing::Environment* const forced_kernels_ = testing::AddGlobalTestEnvironment(new forced_kernels_t);

} // namespace
