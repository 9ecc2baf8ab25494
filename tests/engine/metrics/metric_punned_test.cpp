/*
 * Checks the distance routines that metric_punned_t picks for a metric and a scalar kind, and the
 * ones a caller supplies. Test vectors start as doubles or raw bytes; the helpers encode them,
 * build the metric, expect it to be usable and call it on the two buffers. Most expectations are
 * exact float equalities, so summation order, rounding and integer width are part of what is
 * pinned, not just the formula. Separate tests cover which pairs are usable, how many bytes are
 * read, empty vectors and NaN.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics/casts.hpp"
#include "engine/metrics/metric_punned.hpp"

using namespace ostra::quorvex;

namespace {

// i8 is left out because the shared cases contain fractions such as 0.25, which a signed byte
// would truncate to 0.
scalar_kind_t const float_kinds[] = {scalar_kind_t::f16_k, scalar_kind_t::bf16_k, scalar_kind_t::f32_k,
                                     scalar_kind_t::f64_k};

/// Vectors written in a given kind from doubles that every kind holds exactly.
std::vector<std::uint8_t> encode(scalar_kind_t kind, std::vector<double> const& values) {
    // The extra byte keeps data() pointing at real storage when the vector has no values.
    std::vector<std::uint8_t> bytes(bytes_per_vector(values.size(), kind) + 1);
    for (std::size_t i = 0; i != values.size(); ++i) {
        double const value = values[i];
        switch (kind) {
        case scalar_kind_t::f64_k: store_scalar(bytes.data(), i, value); break;
        case scalar_kind_t::f32_k: store_scalar(bytes.data(), i, float(value)); break;
        case scalar_kind_t::f16_k: store_scalar(bytes.data(), i, f32_to_f16(float(value))); break;
        case scalar_kind_t::bf16_k: store_scalar(bytes.data(), i, f32_to_bf16(float(value))); break;
        case scalar_kind_t::i8_k: store_scalar(bytes.data(), i, std::int8_t(value)); break;
        default: ADD_FAILURE() << "no encoding for kind " << int(kind);
        }
    }
    return bytes;
}

// The dimension count comes from a alone, so b must be as long. The two encoded buffers are
// temporaries that live until the call has returned. EXPECT is used because ASSERT cannot return
// from a function with a float result.
float measure(metric_kind_t metric, scalar_kind_t kind, std::vector<double> const& a, std::vector<double> const& b) {
    metric_punned_t const punned = metric_punned_t::builtin(a.size(), metric, kind);
    EXPECT_TRUE(punned.usable()) << char(metric) << " over kind " << int(kind);
    return punned(encode(kind, a).data(), encode(kind, b).data());
}

// Dimensions are passed apart from the buffers, so a test can ask for fewer bits than the bytes it
// supplies.
float measure_bits(metric_kind_t metric, std::size_t dimensions, std::vector<std::uint8_t> const& a,
                   std::vector<std::uint8_t> const& b) {
    metric_punned_t const punned = metric_punned_t::builtin(dimensions, metric, scalar_kind_t::b1x8_k);
    EXPECT_TRUE(punned.usable());
    return punned(a.data(), b.data());
}

// Inputs are doubles so that one row can be encoded into several kinds. Both vectors need the same
// length, and the result is compared with expected without a tolerance.
struct numeric_case_t {
    metric_kind_t metric;
    std::vector<double> a, b;
    float expected;
};

} // namespace

// Walks all 65536 pairs of byte codes, including codes that name no metric or kind, which must
// come out unusable instead of failing in the factory. An unusable metric still reports the
// metric, kind and dimensions it was asked for.
TEST(MetricSelection, UsablePairsFollowTheTable) {
    using m = metric_kind_t;
    using s = scalar_kind_t;
    std::map<m, std::set<s>> const numeric = {
        {m::cos_k, {s::bf16_k, s::f64_k, s::f32_k, s::f16_k, s::i8_k}},
        {m::ip_k, {s::bf16_k, s::f64_k, s::f32_k, s::f16_k, s::i8_k}},
        {m::l2sq_k, {s::bf16_k, s::f64_k, s::f32_k, s::f16_k, s::i8_k}},
        {m::pearson_k, {s::bf16_k, s::f64_k, s::f32_k, s::f16_k, s::i8_k}},
        {m::manhattan_k, {s::bf16_k, s::f64_k, s::f32_k, s::f16_k, s::i8_k}},
        {m::divergence_k, {s::bf16_k, s::f64_k, s::f32_k, s::f16_k}},
        {m::haversine_k, {s::f64_k, s::f32_k}},
    };
    // Bitwise metrics work on raw bytes, so they accept any kind with a nonzero width and need no
    // list of kinds.
    std::set<m> const bitwise = {m::hamming_k, m::jaccard_k, m::tanimoto_k, m::sorensen_k};
    for (unsigned metric_code = 0; metric_code < 256; ++metric_code)
        for (unsigned scalar_code = 0; scalar_code < 256; ++scalar_code) {
            m const metric = static_cast<m>(metric_code);
            s const scalar = static_cast<s>(scalar_code);
            bool expected = false;
            if (bitwise.count(metric))
                expected = bits_per_scalar(scalar) != 0;
            else if (numeric.count(metric))
                expected = numeric.at(metric).count(scalar) != 0;
            // Four dimensions satisfy the minimum of two that haversine has, so only the pair
            // decides the outcome here.
            metric_punned_t const punned = metric_punned_t::builtin(4, metric, scalar);
            // ASSERT stops at the first wrong pair; a broken table would otherwise print thousands
            // of failures.
            ASSERT_EQ(punned.usable(), expected) << "metric " << metric_code << " scalar " << scalar_code;
            ASSERT_STREQ(punned.isa_name(), expected ? "serial" : "uninitialized");
            ASSERT_EQ(punned.metric_kind(), metric);
            ASSERT_EQ(punned.scalar_kind(), scalar);
            ASSERT_EQ(punned.dimensions(), 4u);
        }
}

TEST(MetricSelection, HaversineNeedsTwoDimensions) {
    EXPECT_FALSE(metric_punned_t::builtin(0, metric_kind_t::haversine_k, scalar_kind_t::f32_k).usable());
    EXPECT_FALSE(metric_punned_t::builtin(1, metric_kind_t::haversine_k, scalar_kind_t::f64_k).usable());
    EXPECT_TRUE(metric_punned_t::builtin(2, metric_kind_t::haversine_k, scalar_kind_t::f32_k).usable());
    // Enough dimensions do not help when the kind itself is unsupported.
    EXPECT_FALSE(metric_punned_t::builtin(2, metric_kind_t::haversine_k, scalar_kind_t::f16_k).usable());
}

TEST(MetricSelection, DefaultMetricIsUnusable) {
    metric_punned_t const metric;
    EXPECT_FALSE(metric.usable());
    EXPECT_STREQ(metric.isa_name(), "uninitialized");
    EXPECT_EQ(metric.bytes_per_vector(), 0u);
}

TEST(MetricSelection, BytesPerVectorFollowsTheKindWidth) {
    // Twelve bits round up to two whole bytes, while twelve 16-bit floats take 12 x 2 = 24 bytes.
    EXPECT_EQ(metric_punned_t::builtin(12, metric_kind_t::hamming_k, scalar_kind_t::b1x8_k).bytes_per_vector(), 2u);
    EXPECT_EQ(metric_punned_t::builtin(12, metric_kind_t::cos_k, scalar_kind_t::f16_k).bytes_per_vector(), 24u);
}

TEST(NumericMetrics, SmallVectorsInEveryFloatKind) {
    using m = metric_kind_t;
    // Inner product is a distance, 1 minus the dot product: 4 - 10 + 18 = 12 gives -11. For l2sq,
    // 9 + 16 + 0 = 25. Cosine has fixed answers where a norm is zero: 0 if both are zero, 1 if
    // only one is. Pearson gives 0 when a side has no variance, as with {1, 1, 1} or a single
    // value.
    numeric_case_t const cases[] = {
        {m::ip_k, {1, 0}, {0, 1}, 1},
        {m::ip_k, {1, 2, 3}, {4, -5, 6}, 1 - 12},
        {m::ip_k, {}, {}, 1},
        {m::cos_k, {1, 0}, {0, 1}, 1},
        {m::cos_k, {3, 4}, {3, 4}, 0},
        {m::cos_k, {3, 4}, {-3, -4}, 2},
        {m::cos_k, {0, 0}, {0, 0}, 0},
        {m::cos_k, {0, 0}, {1, 2}, 1},
        {m::cos_k, {1, 2}, {0, 0}, 1},
        {m::cos_k, {}, {}, 0},
        {m::l2sq_k, {1, 0}, {0, 1}, 2},
        {m::l2sq_k, {1, 2, 3}, {4, -2, 3}, 25},
        {m::l2sq_k, {}, {}, 0},
        {m::pearson_k, {1, 1, 1}, {1, 2, 3}, 0},
        {m::pearson_k, {1, 2, 3}, {1, 2, 3}, 0},
        {m::pearson_k, {1, 2, 3}, {3, 2, 1}, 2},
        {m::pearson_k, {5}, {7}, 0},
        {m::pearson_k, {}, {}, 0},
        {m::divergence_k, {0.25, 0.75}, {0.25, 0.75}, 0},
        {m::divergence_k, {}, {}, 0},
        {m::manhattan_k, {1, 0}, {0, 1}, 2},
        {m::manhattan_k, {1, 2, 3}, {4, -2, 3}, 7},
        {m::manhattan_k, {-0.5, 0}, {0.5, -0.0}, 1},
        {m::manhattan_k, {}, {}, 0},
    };
    for (numeric_case_t const& c : cases)
        for (scalar_kind_t kind : float_kinds)
            EXPECT_EQ(measure(c.metric, kind, c.a, c.b), c.expected)
                << char(c.metric) << " over kind " << int(kind) << ", " << c.a.size() << " dimensions";
}

TEST(NumericMetrics, SignedBytesUseRawIntegers) {
    using m = metric_kind_t;
    // The extremes show that differences are widened before use: 127 - (-128) = 255 does not fit a
    // signed byte, and 2 x 255 x 255 = 130050 does not fit 16 bits. The values are not scaled to a
    // unit range either, so the inner product distance of two full vectors is 1 - 32258.
    numeric_case_t const cases[] = {
        {m::ip_k, {127, 127}, {127, 127}, 1 - 2 * 127 * 127},
        {m::l2sq_k, {-128, 127}, {127, -128}, 2 * 255 * 255},
        {m::l2sq_k, {}, {}, 0},
        {m::cos_k, {3, 4}, {3, 4}, 0},
        {m::cos_k, {0, 0}, {0, 0}, 0},
        {m::cos_k, {0, 0}, {1, 2}, 1},
        {m::cos_k, {1, 0}, {0, 1}, 1}, // orthogonal vectors are far apart, as in every other kind
        {m::pearson_k, {1, 2, 3}, {3, 2, 1}, 2},
        {m::manhattan_k, {-128, 127, 5}, {127, -128, 7}, 255 + 255 + 2},
        {m::manhattan_k, {}, {}, 0},
    };
    for (numeric_case_t const& c : cases)
        EXPECT_EQ(measure(c.metric, scalar_kind_t::i8_k, c.a, c.b), c.expected) << char(c.metric);
}

TEST(NumericMetrics, SignedByteSumsStayExactPastThirtyTwoBits) {
    // The sum is 2,601,000,000, above the signed 32-bit limit of 2,147,483,647.
    std::size_t const dimensions = 40000; // 40000 x 255^2 overflows a 32-bit sum
    std::vector<std::int8_t> const a(dimensions, -128), b(dimensions, 127);
    metric_punned_t const l2sq = metric_punned_t::builtin(dimensions, metric_kind_t::l2sq_k, scalar_kind_t::i8_k);
    EXPECT_EQ(l2sq(a.data(), b.data()), static_cast<float>(std::int64_t(dimensions) * 255 * 255));
    // The l2sq length would not be enough here, since 40000 x 128^2 is only 655,360,000. Four
    // times as many give 2,621,440,000, past the signed limit, and its root is exactly 51200, so a
    // vector compared with itself gives exactly 0.
    metric_punned_t const cos = metric_punned_t::builtin(dimensions * 4, metric_kind_t::cos_k, scalar_kind_t::i8_k);
    std::vector<std::int8_t> const c(dimensions * 4, -128);
    EXPECT_EQ(cos(c.data(), c.data()), 0.0f);
}

// A reassociated or lane-split sum would give another answer for each of these.
TEST(NumericMetrics, SumsRunInIndexOrder) {
    std::vector<double> const cancelling{1e8, 1, -1e8, 1}, ones{1, 1, 1, 1};
    // In binary32 the neighbours of 1e8 are 8 apart, so the first 1 is lost, -1e8 brings the sum
    // to 0 and the last 1 survives: 1 - 1 = 0. Adding the two ones together first would give 1 - 2
    // = -1.
    EXPECT_EQ(measure(metric_kind_t::ip_k, scalar_kind_t::f32_k, cancelling, ones), 0.0f);
    // Binary64 would keep the 1 next to 1e8, so this case needs 1e17, where neighbours are 16
    // apart.
    EXPECT_EQ(measure(metric_kind_t::ip_k, scalar_kind_t::f64_k, {1e17, 1, -1e17, 1}, ones), 0.0f);

    std::vector<double> const large_then_small{1e4, 1, 1, 1, 1, 1, 1, 1, 1}, zeros(9, 0.0);
    // The first square is 1e8 and each later 1 is rounded away. Eight ones summed on their own
    // would make 1e8 + 8, which binary32 can hold.
    EXPECT_EQ(measure(metric_kind_t::l2sq_k, scalar_kind_t::f32_k, large_then_small, zeros), 1e8f);
    // 2^24 then eight ones: each one is lost in turn; summed first, they would count.
    std::vector<double> const big_then_ones{16777216, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(measure(metric_kind_t::manhattan_k, scalar_kind_t::f32_k, big_then_ones, zeros), 16777216.0f);

    // Pearson and divergence sum binary64 vectors in binary32.
    EXPECT_EQ(measure(metric_kind_t::pearson_k, scalar_kind_t::f64_k, {1e8, 1, -1e8, 1}, {1, 2, 3, 4}),
              measure(metric_kind_t::pearson_k, scalar_kind_t::f32_k, {1e8, 1, -1e8, 1}, {1, 2, 3, 4}));
}

// A parallel pair can come out slightly negative, so code using this distance must not assume it
// is at least 0. The binary32 root of 2 lies below the true root, and the product of the two roots
// rounds to 4 - 2^-22. Dividing 4 by that rounds to 1 + 2^-23, which leaves -2^-23.
TEST(NumericMetrics, CosineTakesTheTwoRootsSeparately) {
    // sqrt(2) x sqrt(8) is just above 4 in binary32, where sqrt(2 x 8) would be exactly 4.
    EXPECT_EQ(measure(metric_kind_t::cos_k, scalar_kind_t::f32_k, {1, 1}, {2, 2}), -0x1p-23f);
}

// NaN has to travel through the sums to the result, and the zero-norm answers of cosine must not
// replace it.
TEST(NumericMetrics, NanInputGivesNanDistance) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    for (metric_kind_t metric :
         {metric_kind_t::ip_k, metric_kind_t::cos_k, metric_kind_t::l2sq_k, metric_kind_t::manhattan_k})
        EXPECT_TRUE(std::isnan(measure(metric, scalar_kind_t::f32_k, {nan, 1}, {1, 1}))) << char(metric);
}

// Inputs are latitude then longitude in degrees, and the result is an angle in radians, so half a
// circle is pi. The f64 result is still returned as a float, hence the narrowed constant.
TEST(Haversine, AntipodesAreHalfACircleApart) {
    EXPECT_EQ(measure(metric_kind_t::haversine_k, scalar_kind_t::f32_k, {0, 0}, {0, 180}), 3.1415927f);
    EXPECT_EQ(measure(metric_kind_t::haversine_k, scalar_kind_t::f64_k, {0, 0}, {0, 180}),
              static_cast<float>(3.141592653589793));
    EXPECT_EQ(measure(metric_kind_t::haversine_k, scalar_kind_t::f32_k, {45, 7}, {45, 7}), 0.0f);
}

TEST(Haversine, ReadsOnlyLatitudeAndLongitude) {
    float const two = measure(metric_kind_t::haversine_k, scalar_kind_t::f64_k, {10, 20}, {30, 40});
    // The trailing values differ between the two vectors, so reading them would break the exact
    // match.
    EXPECT_EQ(measure(metric_kind_t::haversine_k, scalar_kind_t::f64_k, {10, 20, 1, 2}, {30, 40, 5, 6}), two);
    EXPECT_NEAR(two, 0.47725676, 1e-6); // about 3040 km on a sphere of 6371 km
}

TEST(BitMetrics, CountWholeBytes) {
    using m = metric_kind_t;
    struct case_t {
        metric_kind_t metric;
        std::vector<std::uint8_t> a, b;
        float expected;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // 0x0C and 0x0A share one set bit and have three in their union, giving 1 - 1/3 for jaccard
    // and tanimoto. Sorensen divides twice the shared bits by both counts: 1 - 2/4 = 0.5. With no
    // bit set on either side the ratio is 0/0, so the expected distance is NaN.
    case_t const cases[] = {
        {m::hamming_k, {0xFF, 0x0F}, {0x0F, 0x0F}, 4},
        {m::hamming_k, {0x00, 0x01}, {0x00, 0x00}, 1},
        {m::tanimoto_k, {0x0C}, {0x0A}, 1.0f - 1.0f / 3.0f},
        {m::jaccard_k, {0x0C}, {0x0A}, 1.0f - 1.0f / 3.0f},
        {m::sorensen_k, {0x0C}, {0x0A}, 0.5f},
        {m::tanimoto_k, {0xF0}, {0xF0}, 0},
        {m::sorensen_k, {0xF0}, {0x0F}, 1},
        {m::tanimoto_k, {0x00}, {0x00}, nan},
        {m::sorensen_k, {0x00}, {0x00}, nan},
    };
    for (case_t const& c : cases) {
        float const distance = measure_bits(c.metric, c.a.size() * 8, c.a, c.b);
        // NaN is unequal even to itself, so those rows need their own check.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(distance)) << char(c.metric);
        else
            EXPECT_EQ(distance, c.expected) << char(c.metric);
    }
}

TEST(BitMetrics, EmptyVectors) {
    std::uint8_t const none = 0;
    EXPECT_EQ(measure_bits(metric_kind_t::hamming_k, 0, {none}, {none}), 0.0f);
    // The buffers are full on purpose: reading even one byte would give distance 0 instead of NaN.
    EXPECT_TRUE(std::isnan(measure_bits(metric_kind_t::tanimoto_k, 0, {0xFF}, {0xFF})));
    EXPECT_TRUE(std::isnan(measure_bits(metric_kind_t::sorensen_k, 0, {0xFF}, {0xFF})));
}

TEST(BitMetrics, PackedBitsReadOnlyTheBytesTheDimensionsNeed) {
    std::vector<std::uint8_t> const a{0xFF, 0xFF, 0xFF}, b{0x00, 0x00, 0xAA};
    // Twelve bits need two bytes, and both are compared in full: the four bits past the twelfth
    // count too, giving 16.
    EXPECT_EQ(measure_bits(metric_kind_t::hamming_k, 12, a, b), 16.0f);
    // Seventeen bits bring in the third byte, where 0xFF and 0xAA differ in four bits: 16 + 4 =
    // 20.
    EXPECT_EQ(measure_bits(metric_kind_t::hamming_k, 17, a, b), 20.0f);
}

// For a kind other than packed bits, the dimension count is taken as a number of bytes. Sixteen
// dimensions cover four floats, whose 128 bits all differ. The fifth float differs as well and
// would raise the count if it were read.
TEST(BitMetrics, OverOtherKindsCompareTheFirstDimensionsBytes) {
    float a[4], b[4] = {0, 0, 0, 0};
    std::memset(a, 0xFF, sizeof a);
    std::vector<float> a_long(a, a + 4), b_long(b, b + 4);
    a_long.push_back(1.0f);
    b_long.push_back(2.0f);
    metric_punned_t const metric = metric_punned_t::builtin(16, metric_kind_t::hamming_k, scalar_kind_t::f32_k);
    EXPECT_EQ(metric(a_long.data(), b_long.data()), 128.0f);
}

namespace {

// The result changes sign when the arguments are swapped, which exposes a wrong order. Copying
// through memcpy asks no alignment of the incoming pointers.
float first_minus_second(void const* a, void const* b) {
    float x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x - y;
}

// Takes both vectors and the state as address-sized integers. The state is read through its
// address on each call, so the pointed-to float must outlive the metric's use.
float scaled_by_state(std::uintptr_t a, std::uintptr_t b, std::uintptr_t state) {
    return first_minus_second(reinterpret_cast<void const*>(a), reinterpret_cast<void const*>(b)) *
           *reinterpret_cast<float const*>(state);
}

} // namespace

TEST(CallerMetric, StatelessRoutineGetsTheTwoVectorsInOrder) {
    metric_punned_t const metric =
        metric_punned_t::from_caller(1, metric_kind_t::l2sq_k, scalar_kind_t::f32_k, &first_minus_second);
    float const a = 5, b = 3;
    EXPECT_TRUE(metric.usable());
    // The metric kind is only a label here: the routine returns 5 - 3 = 2, where a built-in l2sq
    // would return 4.
    EXPECT_EQ(metric(&a, &b), 2.0f);
    EXPECT_EQ(metric.metric_kind(), metric_kind_t::l2sq_k);
    EXPECT_EQ(metric.scalar_kind(), scalar_kind_t::f32_k);
}

TEST(CallerMetric, StateArrivesUnchangedAsThirdArgument) {
    float scale = 10;
    metric_punned_t const metric = metric_punned_t::from_caller(
        1, metric_kind_t::ip_k, scalar_kind_t::f32_k,
        reinterpret_cast<metric_punned_t::caller_routine_t>(reinterpret_cast<void (*)()>(&scaled_by_state)), &scale);
    float const a = 5, b = 3;
    EXPECT_EQ(metric(&a, &b), 20.0f);
    // The metric holds the address, not a copy of the value, so the change shows in the next call:
    // (5 - 3) x -1 = -2.
    scale = -1;
    EXPECT_EQ(metric(&a, &b), -2.0f);
}

// A null routine is reported through usable(), so callers must check it before the first call.
TEST(CallerMetric, NullRoutineIsUnusable) {
    EXPECT_FALSE(metric_punned_t::from_caller(4, metric_kind_t::ip_k, scalar_kind_t::f32_k, nullptr).usable());
}
