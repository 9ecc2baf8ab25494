/*
 * Checks the processor feature flags against the compiler's own detection, and then checks the
 * mask that hides features from callers. That mask is shared state that outlives a single test, so
 * both tests first clear it through a scope guard that puts the earlier one back.
 */
#include <gtest/gtest.h>

#include "engine/memory/platform/processor_features.hpp"
#include "engine/memory/platform/processor_features_testing.hpp"

using namespace ostra::quorvex;

namespace {

/// Shows every feature until the scope ends: a run may have hidden some for
/// all its tests, and they are hidden again after.
class all_features_shown_t {
  public:
    // The member is initialised before the body runs, so the old mask is saved before it is
    // cleared.
    all_features_shown_t() : hidden_(detail::hidden_processor_features()) { detail::hide_processor_features({}); }
    ~all_features_shown_t() { detail::hide_processor_features(hidden_); }

  private:
    processor_features_t hidden_;
};

} // namespace

// GCC's own detection reads the same CPUID bits and the same register state,
// by names clang does not all accept: it is the independent account here.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
TEST(ProcessorFeatures, AgreeWithTheCompilersDetection) {
    // The compiler's builtins know nothing of the mask, so a feature hidden for the run would look
    // like a disagreement.
    all_features_shown_t const shown;
    __builtin_cpu_init();
    processor_features_t const features = processor_features();
    // The builtin returns an int that is nonzero for a supported feature; comparing it with 0
    // gives a bool that matches the flag.
    struct case_t {
        char const* name;
        bool ours;
        bool compilers;
    } const cases[] = {
        {"avx2", features.avx2, __builtin_cpu_supports("avx2") != 0},
        {"f16c", features.f16c, __builtin_cpu_supports("f16c") != 0},
        {"fma", features.fma, __builtin_cpu_supports("fma") != 0},
        {"avx512f", features.avx512f, __builtin_cpu_supports("avx512f") != 0},
        {"avx512vnni", features.avx512vnni, __builtin_cpu_supports("avx512vnni") != 0},
        {"avxvnni", features.avxvnni, __builtin_cpu_supports("avxvnni") != 0},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(c.ours, c.compilers) << c.name;
}
#endif

TEST(ProcessorFeatures, HiddenFeaturesReadFalseUntilShownAgain) {
    all_features_shown_t const shown_for_the_test;
    // Taken with nothing hidden, this is the baseline for the later readings. A feature the
    // machine lacks is false here and stays false.
    processor_features_t const present = processor_features();
    struct case_t {
        char const* name;
        // A pointer to member lets one loop set, hide and read any of the flags.
        bool processor_features_t::*feature;
    } const cases[] = {{"avx2", &processor_features_t::avx2},
                       {"f16c", &processor_features_t::f16c},
                       {"fma", &processor_features_t::fma},
                       {"avx512f", &processor_features_t::avx512f},
                       {"avx512bw", &processor_features_t::avx512bw},
                       {"avx512vnni", &processor_features_t::avx512vnni},
                       {"avxvnni", &processor_features_t::avxvnni}};
    for (case_t const& hidden : cases) {
        processor_features_t mask{};
        mask.*hidden.feature = true;
        // A new mask replaces the previous one instead of adding to it, so the feature hidden in
        // the last round must be back in this one.
        detail::hide_processor_features(mask);
        EXPECT_TRUE(detail::hidden_processor_features().*hidden.feature) << hidden.name;
        processor_features_t const seen = processor_features();
        // The other flags must keep their baseline: hiding avx512f alone leaves avx512bw as it
        // was.
        for (case_t const& c : cases)
            EXPECT_EQ(seen.*c.feature, c.feature == hidden.feature ? false : present.*c.feature)
                << "hiding " << hidden.name << ", reading " << c.name;
    }
    detail::hide_processor_features({});
    processor_features_t const shown = processor_features();
    for (case_t const& c : cases)
        EXPECT_EQ(shown.*c.feature, present.*c.feature) << c.name;
}
