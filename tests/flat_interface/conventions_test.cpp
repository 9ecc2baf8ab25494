/*
 * Checks the plain C functions that need no index: the version text, the mapping between flat and
 * internal kinds, and the distance of two vectors. The mapping tests walk the tables both ways, so
 * a value added on one side alone breaks them. The distance tests fix how failure is told: the
 * result is NaN, and a message is written if the caller passed an error pointer.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/kind_mapping.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;

TEST(FlatVersion, SameTextAtSameAddress) {
    char const* first = quorvex_version();
    EXPECT_STREQ(first, "2.23.0");
    // Pointers are compared here, not text, so both calls have to return the same storage.
    EXPECT_EQ(quorvex_version(), first);
}

TEST(FlatVersion, ConcurrentFirstCallsAgree) {
    std::vector<std::thread> threads;
    // Sized before any thread starts and not resized later, so each thread can write its own
    // element without a lock.
    std::vector<char const*> seen(8);
    for (std::size_t i = 0; i != seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = quorvex_version(); });
    // Joining comes first, since the texts may only be read once all the writers are done.
    for (std::thread& thread : threads)
        thread.join();
    for (char const* text : seen)
        EXPECT_STREQ(text, "2.23.0");
}

TEST(KindMapping, MetricTablesAreExactInverses) {
    // The letter at value - 1 is the internal code of that flat value: 1 gives 'c', 3 gives 'e', 8
    // gives 'b'.
    std::string const letters = "ciehdpjbtsm";
    for (int value = 1; value <= 11; ++value) {
        auto const flat_kind = static_cast<quorvex_metric_kind_t>(value);
        metric_kind_t const internal = flat::metric_kind_to_internal(flat_kind);
        EXPECT_EQ(static_cast<char>(internal), letters[value - 1]);
        EXPECT_EQ(flat::metric_kind_to_flat(internal), flat_kind);
    }
    EXPECT_EQ(flat::metric_kind_to_flat(metric_kind_t::jaccard_k), quorvex_metric_jaccard_k);
}

TEST(KindMapping, MetricValuesOutsideTheTablesGiveUnknown) {
    for (int value : {0, 12, -1, 1000})
        EXPECT_EQ(flat::metric_kind_to_internal(static_cast<quorvex_metric_kind_t>(value)), metric_kind_t::unknown_k);
    for (unsigned code = 0; code < 256; ++code) {
        bool const listed = code != 0 && std::string("bcdehijmpst").find(char(code)) != std::string::npos;
        // Both sides are truth values, so a listed code that gives unknown fails as well as an
        // unlisted code that gives a kind.
        EXPECT_EQ(flat::metric_kind_to_flat(static_cast<metric_kind_t>(code)) == quorvex_metric_unknown_k, !listed)
            << code;
    }
}

TEST(KindMapping, ScalarTablesAreExactInverses) {
    struct pair_t {
        quorvex_scalar_kind_t flat;
        scalar_kind_t internal;
    };
    pair_t const pairs[] = {{quorvex_scalar_f32_k, scalar_kind_t::f32_k},  {quorvex_scalar_f64_k, scalar_kind_t::f64_k},
                            {quorvex_scalar_f16_k, scalar_kind_t::f16_k},  {quorvex_scalar_i8_k, scalar_kind_t::i8_k},
                            {quorvex_scalar_b1_k, scalar_kind_t::b1x8_k}, {quorvex_scalar_bf16_k, scalar_kind_t::bf16_k}};
    for (pair_t const& pair : pairs) {
        EXPECT_EQ(flat::scalar_kind_to_internal(pair.flat), pair.internal);
        EXPECT_EQ(flat::scalar_kind_to_flat(pair.internal), pair.flat);
    }
    EXPECT_EQ(flat::scalar_kind_to_internal(static_cast<quorvex_scalar_kind_t>(7)), scalar_kind_t::unknown_k);
    EXPECT_EQ(flat::scalar_kind_to_internal(static_cast<quorvex_scalar_kind_t>(-3)), scalar_kind_t::unknown_k);
    for (unsigned code : {0u, 2u, 3u, 13u, 22u, 24u, 255u})
        EXPECT_EQ(flat::scalar_kind_to_flat(static_cast<scalar_kind_t>(code)), quorvex_scalar_unknown_k) << code;
}

TEST(FlatDistance, UnitVectorsUnderTheCommonMetrics) {
    float const a[2] = {1, 0}, b[2] = {0, 1};
    struct case_t {
        quorvex_metric_kind_t metric;
        float expected;
    };
    // Worked by hand: the dot product is 0, so cosine and inner product both give 1 - 0 = 1, and
    // the squared differences add up to 1 + 1 = 2.
    for (case_t c : {case_t{quorvex_metric_cos_k, 1}, case_t{quorvex_metric_ip_k, 1}, case_t{quorvex_metric_l2sq_k, 2}}) {
        quorvex_error_t error = nullptr;
        EXPECT_EQ(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, c.metric, &error), c.expected) << c.metric;
        EXPECT_EQ(error, nullptr);
    }
}

TEST(FlatDistance, PackedBitsCompareWholeBytes) {
    // Twelve bits take two bytes: 0xFF differs from 0 in 8 bits and 0xF0 in 4, which makes 12. The
    // third byte lies past the vector; counting it would give 20.
    std::uint8_t const a[3] = {0xFF, 0xF0, 0xFF}, b[3] = {0x00, 0x00, 0x00};
    quorvex_error_t error = nullptr;
    EXPECT_EQ(quorvex_distance(a, b, quorvex_scalar_b1_k, 12, quorvex_metric_hamming_k, &error), 12.0f);
    EXPECT_EQ(error, nullptr);
}

TEST(FlatDistance, PairsWithoutRoutineAreRefused) {
    float const a[2] = {1, 0};
    struct case_t {
        quorvex_metric_kind_t metric;
        quorvex_scalar_kind_t scalar;
        // Matters for haversine, whose f32 row is refused with 1 dimension.
        std::size_t dimensions;
    };
    case_t const cases[] = {
        {quorvex_metric_unknown_k, quorvex_scalar_f32_k, 2},
        {static_cast<quorvex_metric_kind_t>(42), quorvex_scalar_f32_k, 2},
        {quorvex_metric_cos_k, quorvex_scalar_b1_k, 2},
        {quorvex_metric_divergence_k, quorvex_scalar_i8_k, 2},
        {quorvex_metric_haversine_k, quorvex_scalar_f16_k, 2},
        {quorvex_metric_haversine_k, quorvex_scalar_f32_k, 1},
        {quorvex_metric_hamming_k, quorvex_scalar_unknown_k, 2},
        {quorvex_metric_l2sq_k, static_cast<quorvex_scalar_kind_t>(9), 2},
    };
    for (case_t const& c : cases) {
        quorvex_error_t error = nullptr;
        EXPECT_TRUE(std::isnan(quorvex_distance(a, a, c.scalar, c.dimensions, c.metric, &error)));
        EXPECT_STREQ(error, "Unknown metric kind!") << c.metric << " " << c.scalar;
    }
}

TEST(FlatDistance, NullVectorsAreRefusedUnlessNothingIsRead) {
    float const a[2] = {1, 0};
    quorvex_error_t error = nullptr;
    EXPECT_TRUE(std::isnan(quorvex_distance(a, nullptr, quorvex_scalar_f32_k, 2, quorvex_metric_l2sq_k, &error)));
    EXPECT_STREQ(error, "Null argument!");
    error = nullptr;
    // With 0 dimensions no component is read, so null pointers pass and the empty sum is 0.
    EXPECT_EQ(quorvex_distance(nullptr, nullptr, quorvex_scalar_f32_k, 0, quorvex_metric_l2sq_k, &error), 0.0f);
    EXPECT_EQ(error, nullptr);
}

TEST(FlatDistance, SuccessLeavesAnEarlierMessageInPlace) {
    float const a[2] = {1, 0};
    quorvex_error_t error = nullptr;
    quorvex_distance(a, a, quorvex_scalar_f32_k, 2, quorvex_metric_unknown_k, &error);
    char const* const earlier = error;
    ASSERT_NE(earlier, nullptr);
    // A successful call does not reset the error, so a caller who reuses the variable must set it
    // to null before a call whose outcome it wants to read.
    quorvex_distance(a, a, quorvex_scalar_f32_k, 2, quorvex_metric_l2sq_k, &error);
    EXPECT_EQ(error, earlier);
}

TEST(FlatDistance, NullErrorPointerIsAccepted) {
    float const a[2] = {1, 0};
    // NaN is then the one sign of failure.
    EXPECT_TRUE(std::isnan(quorvex_distance(a, a, quorvex_scalar_f32_k, 2, quorvex_metric_unknown_k, nullptr)));
}
