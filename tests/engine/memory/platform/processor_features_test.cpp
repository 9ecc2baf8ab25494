#include <gtest/gtest.h>

#include "engine/memory/platform/processor_features.hpp"

using namespace ostra::quorvex;

// GCC's own detection reads the same CPUID bits and the same register state,
// by names clang does not all accept: it is the independent account here.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
TEST(ProcessorFeatures, AgreeWithTheCompilersDetection) {
    __builtin_cpu_init();
    processor_features_t const& features = processor_features();
    struct case_t {
        char const* name;
        bool ours;
        bool compilers;
    } const cases[] = {
        {"avx2", features.avx2, __builtin_cpu_supports("avx2") != 0},
        {"f16c", features.f16c, __builtin_cpu_supports("f16c") != 0},
        {"avx512f", features.avx512f, __builtin_cpu_supports("avx512f") != 0},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(c.ours, c.compilers) << c.name;
}
#endif
