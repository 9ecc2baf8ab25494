/*
 * Checks the conversions between binary32 and the two 16-bit float kinds bit for bit. The F16C
 * instructions act as the reference where the processor has them, and those tests skip elsewhere.
 * Fixed values cover what a reference cannot explain: ties, overflow, signed zero and NaN
 * payloads. Results are compared as bit patterns, since a NaN never equals itself and -0 equals 0
 * as floats.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "engine/memory/platform/processor_features.hpp"
#include "engine/metrics/scalar_types.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVEX_TEST_HAS_F16C_INTRINSICS 1
#endif

using namespace ostra::quorvex;

namespace {

#if defined(QUORVEX_TEST_HAS_F16C_INTRINSICS)
__attribute__((target("f16c"))) std::uint32_t processor_widen(std::uint16_t half) {
    return bits_of(_cvtsh_ss(half));
}
__attribute__((target("f16c"))) std::uint16_t processor_narrow(float value) {
    return static_cast<std::uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}
bool processor_has_f16c() { return processor_features().f16c; }
#else
std::uint32_t processor_widen(std::uint16_t) { return 0; }
std::uint16_t processor_narrow(float) { return 0; }
bool processor_has_f16c() { return false; }
#endif

} // namespace

TEST(HalfPrecision, WideningMatchesProcessorForEveryHalf) {
    if (!processor_has_f16c())
        GTEST_SKIP() << "the processor has no F16C conversions";
    // The counter is wider than the half it counts: a 16-bit one would wrap from 0xFFFF to 0 and
    // never end the loop.
    for (std::uint32_t half = 0; half <= 0xFFFF; ++half)
        ASSERT_EQ(bits_of(f16_to_f32({std::uint16_t(half)})), processor_widen(std::uint16_t(half)))
            << "half 0x" << std::hex << half;
}

TEST(HalfPrecision, WideningToDoubleEqualsWideningThroughFloat) {
    for (std::uint32_t half = 0; half <= 0xFFFF; ++half) {
        double const through_float = f16_to_f32({std::uint16_t(half)});
        ASSERT_EQ(bits_of(f16_to_f64({std::uint16_t(half)})), bits_of(through_float)) << "half 0x" << std::hex << half;
    }
}

TEST(HalfPrecision, NarrowingMatchesProcessorOnSampledFloats) {
    if (!processor_has_f16c())
        GTEST_SKIP() << "the processor has no F16C conversions";
    // The step 257 is odd, so the low bits vary too, and 257 x 0xFF00FF lands exactly on
    // 0xFFFFFFFF, the last sample. The next step needs the 64-bit counter to leave the loop.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 257) {
        float const value = f32_from_bits(std::uint32_t(bits));
        ASSERT_EQ(f32_to_f16(value).bits, processor_narrow(value)) << "float bits 0x" << std::hex << bits;
    }
}

// Rounding is decided at the midpoints between neighbouring halves: check the
// midpoint of every pair and the floats on either side of it, both signs.
TEST(HalfPrecision, NarrowingMatchesProcessorAroundEveryMidpoint) {
    if (!processor_has_f16c())
        GTEST_SKIP() << "the processor has no F16C conversions";
    for (std::uint32_t half = 0; half < 0x7C00; ++half) {
        double const low = f16_to_f64({std::uint16_t(half)});
        // The half after 0x7BFF is infinity, which has no midpoint. 65536, one more step of 32
        // past 65504, stands in and gives the overflow midpoint 65520.
        double const high = half == 0x7BFF ? 65536.0 : f16_to_f64({std::uint16_t(half + 1)});
        // A midpoint needs one significant bit more than a half has, so the cast to float is
        // exact. For half 0 it is 2^-25, so subtracting 1 from the bits cannot wrap.
        std::uint32_t const midpoint = bits_of(static_cast<float>((low + high) / 2));
        for (std::uint32_t sign : {0u, 0x80000000u})
            for (std::uint32_t bits : {midpoint - 1, midpoint, midpoint + 1}) {
                float const value = f32_from_bits(sign | bits);
                ASSERT_EQ(f32_to_f16(value).bits, processor_narrow(value)) << "float bits 0x" << std::hex << (sign | bits);
            }
    }
}

TEST(HalfPrecision, KnownValues) {
    struct case_t {
        float value;
        std::uint16_t half;
    };
    float const smallest_subnormal = std::ldexp(1.0f, -24);
    case_t const cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},                                   // largest finite half
        {65519.0f, 0x7BFF},                                   // just below the overflow midpoint
        {65520.0f, 0x7C00},                                   // the midpoint rounds to even: infinity
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {smallest_subnormal, 0x0001},
        {std::ldexp(1.0f, -25), 0x0000},                      // tie between 0 and the smallest subnormal
        {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
        {std::ldexp(1.0f, -14), 0x0400},                      // smallest normal half
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},               // tie, rounds down to even
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},           // tie, rounds up to even
        {-0.0f, 0x8000},
        {1e-30f, 0x0000},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(f32_to_f16(c.value).bits, c.half) << c.value;
}

TEST(HalfPrecision, NanKeepsPayloadAndBecomesQuiet) {
    float const widened = f16_to_f32({0x7C01}); // signalling NaN, payload 1
    EXPECT_TRUE(std::isnan(widened));
    // The payload moves up 13 bits, 1 to 0x2000, and the quiet bit 0x400000 is set.
    EXPECT_EQ(bits_of(widened), 0x7FC02000u);
    EXPECT_EQ(f32_to_f16(f32_from_bits(0xFF800001u)).bits, 0xFE00u); // payload below the kept bits
    // The 23 fraction bits 0x412000 shifted down by 13 leave 0x209, which under the exponent
    // 0x7C00 gives 0x7E09.
    EXPECT_EQ(f32_to_f16(f32_from_bits(0x7FC12000u)).bits, 0x7E09u);
}

TEST(BrainFloat, TruncatesWithoutRounding) {
    EXPECT_EQ(f32_to_bf16(1.005859375f).bits, 0x3F80u); // 1 + 3 x 2^-9 keeps only its upper half
    // The float is 0xBFFFFFFF; rounding would carry into 0xC000, which is -2.
    EXPECT_EQ(f32_to_bf16(-1.9999999f).bits, 0xBFFFu);
    EXPECT_EQ(bits_of(bf16_to_f32({0x3F80})), 0x3F800000u);
    EXPECT_EQ(bits_of(bf16_to_f32({0xFFFF})), 0xFFFF0000u);
}

TEST(BrainFloat, NanWithPayloadOnlyInDroppedBitsStaysNan) {
    // Plain truncation would leave 0x7F80, which is infinity, so the conversion must set a
    // fraction bit itself.
    EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(f32_from_bits(0x7F800001u)))));
    EXPECT_EQ(f32_to_bf16(f32_from_bits(0x7F810000u)).bits, 0x7F81u); // payload kept as it is
    EXPECT_EQ(f32_to_bf16(std::numeric_limits<float>::infinity()).bits, 0x7F80u);
}
