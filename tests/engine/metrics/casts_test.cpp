/*
 * Checks the conversions between scalar kinds that a table of function pointers offers, and the
 * storage widths of those kinds. A table is made for one stored kind and holds routines into that
 * kind and out of it. Each routine takes an input pointer, a count of scalars and an output
 * pointer, and returns false when its two kinds are the same. The tests take a routine from a
 * fresh table, run it on a few chosen values and compare the exact bits or integers that come out,
 * which pins down the scaling, rounding and truncation on each path.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics/casts.hpp"
#include "engine/metrics/scalar_kind.hpp"

using namespace ostra::quorvex;

namespace {

// The kinds for which a table must be complete. The fill test uses each as the stored kind, so
// every pairing of two kinds is run in both directions, the six identities included.
scalar_kind_t const supported_kinds[] = {scalar_kind_t::b1x8_k, scalar_kind_t::i8_k,  scalar_kind_t::f16_k,
                                         scalar_kind_t::bf16_k, scalar_kind_t::f32_k, scalar_kind_t::f64_k};

/// The twelve slots of a table in their declared order: six into the stored
/// kind, then six out of it, each paired with the kind named by the slot.
std::vector<std::pair<cast_routine_t, scalar_kind_t>> slots_of(casts_punned_t const& casts) {
    return {{casts.from_b1x8, scalar_kind_t::b1x8_k}, {casts.from_i8, scalar_kind_t::i8_k},
            {casts.from_f16, scalar_kind_t::f16_k},   {casts.from_bf16, scalar_kind_t::bf16_k},
            {casts.from_f32, scalar_kind_t::f32_k},   {casts.from_f64, scalar_kind_t::f64_k},
            {casts.to_b1x8, scalar_kind_t::b1x8_k},   {casts.to_i8, scalar_kind_t::i8_k},
            {casts.to_f16, scalar_kind_t::f16_k},     {casts.to_bf16, scalar_kind_t::bf16_k},
            {casts.to_f32, scalar_kind_t::f32_k},     {casts.to_f64, scalar_kind_t::f64_k}};
}

// The routine sees only untyped pointers, so the template arguments must match its real kinds or
// the buffers would have the wrong size. One output element is made per input scalar, which does
// not suit packed bits. Identity slots cannot go through here, because they return false.
template <typename to_at, typename from_at> std::vector<to_at> convert(cast_routine_t routine, std::vector<from_at> in) {
    std::vector<to_at> out(in.size());
    EXPECT_TRUE(routine(in.data(), in.size(), out.data()));
    return out;
}

} // namespace

TEST(ScalarKind, WidthsOfEveryCode) {
    // The index is the numeric code of a kind and the value its width in bits. Zero marks a code
    // without a width.
    std::size_t const widths[24] = {0, 1, 40, 128, 16, 0, 0, 0, 0, 0, 64, 32, 16, 8, 64, 32, 16, 8, 0, 0, 64, 32, 16, 8};
    for (unsigned code = 0; code < 24; ++code)
        EXPECT_EQ(bits_per_scalar(std::uint8_t(code)), widths[code]) << "code " << code;
    // Codes past the end of the table, up to the largest a byte can hold, must also give zero.
    EXPECT_EQ(bits_per_scalar(std::uint8_t(24)), 0u);
    EXPECT_EQ(bits_per_scalar(std::uint8_t(255)), 0u);
}

TEST(ScalarKind, BytesPerVectorRoundsUpToWholeBytes) {
    // Ten bits fill one byte and spill into a second, so the answer is 2; sixteen bits fill
    // exactly two and must not round up to 3.
    EXPECT_EQ(bytes_per_vector(10, scalar_kind_t::b1x8_k), 2u);
    EXPECT_EQ(bytes_per_vector(16, scalar_kind_t::b1x8_k), 2u);
    EXPECT_EQ(bytes_per_vector(3, scalar_kind_t::f32_k), 12u);
    EXPECT_EQ(bytes_per_vector(3, scalar_kind_t::f16_k), 6u);
    EXPECT_EQ(bytes_per_vector(3, scalar_kind_t::i8_k), 3u);
    EXPECT_EQ(bytes_per_vector(3, scalar_kind_t::f64_k), 24u);
    EXPECT_EQ(bytes_per_vector(3, scalar_kind_t::unknown_k), 0u);
    // Three scalars of 40 bits are 120 bits, or 15 bytes, so the size follows from the width
    // alone, even for a kind that no cast supports.
    EXPECT_EQ(bytes_per_vector(3, static_cast<scalar_kind_t>(2)), 15u); // reserved code, 40 bits
}

// Having a width is not enough to be castable: codes 2 and 13 are 40 and 8 bits wide, yet their
// tables must be as empty as those of code 0 and the out-of-range 99.
TEST(CastsTable, UnsupportedKindsGetTwelveNullSlots) {
    for (std::uint8_t code : {0, 2, 13, 99})
        for (auto const& [routine, kind] : slots_of(casts_punned_t::make(static_cast<scalar_kind_t>(code))))
            EXPECT_EQ(routine, nullptr) << "code " << int(code) << " slot kind " << int(kind);
}

TEST(CastsTable, EveryKindFillsEverySlotAndIdentitiesLeaveOutputUntouched) {
    for (scalar_kind_t stored : supported_kinds)
        for (auto const& [routine, other] : slots_of(casts_punned_t::make(stored))) {
            ASSERT_NE(routine, nullptr);
            // Sixteen bytes hold two scalars of binary64, the widest supported kind, so a count of
            // two stays inside both buffers whichever slot runs.
            std::uint8_t const input[16] = {0x40, 0x00, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
            std::uint8_t output[16];
            // The pattern lets the check below prove that an identity slot wrote nothing. A caller
            // that gets false must go on using its input, as the output holds no copy of it.
            std::memset(output, 0xA5, sizeof output);
            bool const converted = routine(input, 2, output);
            EXPECT_EQ(converted, stored != other) << int(stored) << " and " << int(other);
            if (stored == other) {
                for (std::uint8_t byte : output)
                    EXPECT_EQ(byte, 0xA5);
            }
        }
}

TEST(CastsTable, SlotsConvertInTheNamedDirection) {
    // Inputs with different signs and exponents make a swapped pair of slots visible: 1.0 is
    // 0x3C00 and -2.0 is 0xC000 in binary16, and the way back must restore both exactly.
    casts_punned_t const into_f16 = casts_punned_t::make(scalar_kind_t::f16_k);
    auto const halves = convert<f16_bits_t>(into_f16.from_f32, std::vector<float>{1.0f, -2.0f});
    EXPECT_EQ(halves[0].bits, 0x3C00);
    EXPECT_EQ(halves[1].bits, 0xC000);
    auto const floats = convert<float>(into_f16.to_f32, halves);
    EXPECT_EQ(floats, (std::vector<float>{1.0f, -2.0f}));
}

// Each element is divided by the vector's length, multiplied by 127 and cut toward zero. For {3,
// 4} the length is 5, so 0.6 * 127 = 76.2 gives 76 and 0.8 * 127 = 101.6 gives 101, where rounding
// to nearest would give 102.
TEST(CastToI8, ScalesToUnitLengthThenTruncates) {
    struct case_t {
        std::vector<float> input;
        std::vector<std::int8_t> expected;
    };
    case_t const cases[] = {
        {{3, 4}, {76, 101}},
        {{-1, 0}, {-127, 0}},
        {{0, 0, 0}, {0, 0, 0}}, // zero norm: every element is NaN, written as 0
        {{0.5f}, {127}},
        {{-0.5f}, {-127}},
        {{1, 1, 1, 1}, {63, 63, 63, 63}}, // 63.5 truncated toward zero
    };
    cast_routine_t const routine = casts_punned_t::make(scalar_kind_t::i8_k).from_f32;
    for (case_t const& c : cases)
        EXPECT_EQ(convert<std::int8_t>(routine, c.input), c.expected);
}

TEST(CastToI8, EveryFloatKindAgrees) {
    casts_punned_t const casts = casts_punned_t::make(scalar_kind_t::i8_k);
    std::vector<std::int8_t> const expected{76, 101};
    EXPECT_EQ(convert<std::int8_t>(casts.from_f64, std::vector<double>{3, 4}), expected);
    // The bit patterns are 3.0 and 4.0 in binary16, and on the next line the same two values in
    // bf16, so all kinds start from the same vector.
    EXPECT_EQ(convert<std::int8_t>(casts.from_f16, std::vector<f16_bits_t>{{0x4200}, {0x4400}}), expected);
    EXPECT_EQ(convert<std::int8_t>(casts.from_bf16, std::vector<bf16_bits_t>{{0x4040}, {0x4080}}), expected);
}

TEST(CastToI8, ExtremeMagnitudesKeepTheirDirection) {
    // Squares that overflow or vanish in binary64 would make the norm
    // infinite or zero; the vector must come out as its ordinary-sized twin.
    struct case_t {
        std::vector<double> input;
        std::vector<std::int8_t> expected;
    };
    // With both elements at the largest finite magnitude even the norm itself exceeds binary64, so
    // taking a root after the sum cannot rescue it. The direction is still (-1, 1) / sqrt(2), and
    // 0.7071 * 127 = 89.8 is cut to 89. The smallest subnormals must give the same magnitudes.
    double const most = std::numeric_limits<double>::max();
    double const least = std::numeric_limits<double>::denorm_min();
    case_t const cases[] = {
        {{1e200, 0}, {127, 0}},
        {{3e200, 4e200}, {76, 101}},
        {{-3e200, 4e200}, {-76, 101}},
        {{3e-200, 4e-200}, {76, 101}},
        {{-most, most}, {-89, 89}},
        {{1e300, 1e-300}, {127, 0}},
        {{least, -least}, {89, -89}},
        {{1e155, 1e155, 1e155, 1e155}, {63, 63, 63, 63}},
    };
    cast_routine_t const routine = casts_punned_t::make(scalar_kind_t::i8_k).from_f64;
    for (case_t const& c : cases)
        EXPECT_EQ(convert<std::int8_t>(routine, c.input), c.expected) << c.input[0];
}

TEST(CastToI8, EmptyInputWritesNothing) {
    std::int8_t output = 42;
    float const input = 1;
    // A count of zero still returns true: the result tells an identity from a conversion, not
    // whether anything was written.
    EXPECT_TRUE(casts_punned_t::make(scalar_kind_t::i8_k).from_f32(&input, 0, &output));
    EXPECT_EQ(output, 42);
}

TEST(CastFromI8, DividesBy127InTheTargetPrecision) {
    casts_punned_t const casts = casts_punned_t::make(scalar_kind_t::i8_k);
    std::vector<std::int8_t> const input{127, -128, 1, 0};
    auto const floats = convert<float>(casts.to_f32, input);
    EXPECT_EQ(floats[0], 1.0f);
    // -128 lies one step beyond the symmetric range and comes out slightly below -1; it is not
    // clamped.
    EXPECT_EQ(floats[1], -128.0f / 127.0f);
    EXPECT_FLOAT_EQ(floats[1], -1.007874f);
    auto const doubles = convert<double>(casts.to_f64, input);
    EXPECT_EQ(doubles[2], 1.0 / 127.0);
    EXPECT_NE(doubles[2], double(1.0f / 127.0f)); // binary64 division, not a widened binary32
    auto const halves = convert<f16_bits_t>(casts.to_f16, input);
    EXPECT_EQ(halves[0].bits, 0x3C00);
    EXPECT_EQ(halves[3].bits, 0x0000);
    auto const brains = convert<bf16_bits_t>(casts.to_bf16, input);
    EXPECT_EQ(brains[0].bits, 0x3F80);
    // A bf16 value is the upper half of the binary32 pattern, so the expected bits come from
    // shifting the quotient's pattern right by 16.
    EXPECT_EQ(brains[1].bits, std::uint16_t(bits_of(-128.0f / 127.0f) >> 16));
}

// Only values strictly above zero set a bit, so zero, negative zero, negatives and NaN leave
// theirs clear. Elements 0, 3, 6 and 7 are positive, and the first element takes the highest bit:
// 1001 0011 is 0x93.
TEST(CastToBits, PositiveComponentsSetBitsFromTheTop) {
    float const input[8] = {0.5f, -1, 0, 2, std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e-30f, 7};
    std::uint8_t output = 0;
    EXPECT_TRUE(casts_punned_t::make(scalar_kind_t::b1x8_k).from_f32(input, 8, &output));
    EXPECT_EQ(output, 0x93);
}

TEST(CastToBits, SpareBitsOfTheLastByteAreCleared) {
    float const input[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    // The buffer starts with its bits set, so a routine that merely ORs bits in would leave 0xFF
    // in the second byte instead of 0x80.
    std::uint8_t output[3] = {0xFF, 0xFF, 0xEE};
    EXPECT_TRUE(casts_punned_t::make(scalar_kind_t::b1x8_k).from_f32(input, 10, output));
    EXPECT_EQ(output[0], 0xFF);
    EXPECT_EQ(output[1], 0x80);
    EXPECT_EQ(output[2], 0xEE); // past the two bytes ten bits occupy
}

TEST(CastToBits, EachKindTestsItsOwnValue) {
    casts_punned_t const casts = casts_punned_t::make(scalar_kind_t::b1x8_k);
    std::uint8_t output = 0;
    std::int8_t const bytes[4] = {1, 0, -1, 127};
    casts.from_i8(bytes, 4, &output);
    EXPECT_EQ(output, 0x90);
    double const doubles[2] = {1e-300, -1e-300}; // positive in binary64, zero once rounded to binary32
    casts.from_f64(doubles, 2, &output);
    EXPECT_EQ(output, 0x80);
    // The smallest positive subnormal counts as positive, while its negative twin and a NaN do
    // not, so only the top bit is set.
    f16_bits_t const halves[3] = {{0x0001}, {0x8001}, {0x7E00}};
    casts.from_f16(halves, 3, &output);
    EXPECT_EQ(output, 0x80);
}

TEST(CastFromBits, WritesOneAndZeroOfEachKind) {
    std::uint8_t const bits = 0xA0; // 1, 0, 1, 0
    casts_punned_t const casts = casts_punned_t::make(scalar_kind_t::b1x8_k);
    f16_bits_t halves[4];
    casts.to_f16(&bits, 4, halves);
    EXPECT_EQ(halves[0].bits, 0x3C00);
    EXPECT_EQ(halves[1].bits, 0x0000);
    bf16_bits_t brains[4];
    casts.to_bf16(&bits, 4, brains);
    EXPECT_EQ(brains[2].bits, 0x3F80);
    std::int8_t bytes[4];
    // Bits become the plain integers 1 and 0. The scaling to 127 that floating-point input gets on
    // its way to i8 does not apply here.
    casts.to_i8(&bits, 4, bytes);
    EXPECT_EQ(std::vector<std::int8_t>(bytes, bytes + 4), (std::vector<std::int8_t>{1, 0, 1, 0}));
    double doubles[4];
    casts.to_f64(&bits, 4, doubles);
    EXPECT_EQ(std::vector<double>(doubles, doubles + 4), (std::vector<double>{1, 0, 1, 0}));
}

TEST(CastBetweenFloats, EveryPairFollowsItsRoundingRule) {
    double const tie = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40); // above a half tie only in binary64
    casts_punned_t const into_f16 = casts_punned_t::make(scalar_kind_t::f16_k);
    // binary64 rounds to binary32 first: the tiny excess is lost and the tie goes to even.
    EXPECT_EQ(convert<f16_bits_t>(into_f16.from_f64, std::vector<double>{tie})[0].bits, 0x3C00);

    casts_punned_t const into_bf16 = casts_punned_t::make(scalar_kind_t::bf16_k);
    // 1.005859375 lies three quarters of a bf16 step above 1, so rounding to nearest would give
    // 0x3F81; the expected 0x3F80 shows that the low bits are cut off.
    EXPECT_EQ(convert<bf16_bits_t>(into_bf16.from_f64, std::vector<double>{1.005859375})[0].bits, 0x3F80);
    EXPECT_EQ(convert<bf16_bits_t>(into_bf16.from_f16, std::vector<f16_bits_t>{{0x3C01}})[0].bits, 0x3F80);
    // One bf16 step above 1 is 1/128, which equals eight binary16 steps of 1/1024, hence 0x3C08
    // with no loss.
    EXPECT_EQ(convert<f16_bits_t>(into_bf16.to_f16, std::vector<bf16_bits_t>{{0x3F81}})[0].bits, 0x3C08);

    casts_punned_t const into_f64 = casts_punned_t::make(scalar_kind_t::f64_k);
    // The smallest binary16 subnormal must widen to exactly 2^-24 and not be flushed to zero.
    EXPECT_EQ(convert<double>(into_f64.from_f16, std::vector<f16_bits_t>{{0x0001}})[0], std::ldexp(1.0, -24));
    EXPECT_EQ(convert<float>(into_f64.to_f32, std::vector<double>{0.1})[0], 0.1f);

    casts_punned_t const into_f32 = casts_punned_t::make(scalar_kind_t::f32_k);
    EXPECT_EQ(convert<double>(into_f32.to_f64, std::vector<float>{0.1f})[0], double(0.1f));
    EXPECT_EQ(convert<float>(into_f32.from_bf16, std::vector<bf16_bits_t>{{0xC2F7}})[0], -123.5f);
}
