#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics/code_metric.hpp"
#include "engine/metrics/kernel_test_support.hpp"
#include "engine/metrics/numeric_metrics.hpp"
#include "engine/metrics/scalar_quantizer.hpp"

namespace {

using namespace ostra::quorvex;

/// Every count of vectors up to two full registers, every length across the
/// kernels' blocks and tails, both code distances, bytes from the whole
/// range (-128 included) at odd addresses.
TEST(CodeMetric, EveryKernelSetGivesTheSerialBits) {
    std::mt19937 generator(17);
    std::uniform_int_distribution<int> byte(-128, 127);
    for (code_distance_t distance : {code_distance_t::l2sq_k, code_distance_t::dot_k})
        for (std::size_t elements : {0, 1, 31, 32, 33, 64, 100, 784, 1000}) {
            std::vector<std::int8_t> storage((elements + 1) * 21);
            for (std::int8_t& value : storage)
                value = static_cast<std::int8_t>(byte(generator));
            void const* query = storage.data() + 1;
            std::vector<void const*> rows;
            for (std::size_t r = 1; r != 21; ++r)
                rows.push_back(storage.data() + r * (elements + 1));
            code_metric_t const metric{distance, elements};
            std::vector<float> serial(rows.size());
            for (std::size_t r = 0; r != rows.size(); ++r)
                serial[r] = distance == code_distance_t::l2sq_k ? metric_l2sq_i8_t{}(query, rows[r], elements)
                                                                : code_dot_i8(query, rows[r], elements);
            std::vector<kernel_test::kernel_target_t> sets = kernel_test::wide_sets();
            sets.push_back("serial");
            for (kernel_test::kernel_target_t const& set : sets) {
                kernel_test::kernel_scope_t scope(set);
                for (std::size_t count = 0; count <= rows.size(); ++count) {
                    std::vector<float> batched(count, -1.0f);
                    metric.batch(query, rows.data(), count, batched.data());
                    for (std::size_t r = 0; r != count; ++r)
                        ASSERT_TRUE(kernel_test::same_result(batched[r], serial[r]))
                            << set << " elements " << elements << " count " << count << " row " << r;
                }
            }
        }
}

TEST(CodeMetric, SerialDotIsTheNegatedIntegerSum) {
    std::int8_t const a[] = {-128, 127, 3, -1};
    std::int8_t const b[] = {-128, -128, 5, 0};
    EXPECT_EQ(code_dot_i8(a, b, 4), -static_cast<float>(16384 - 16256 + 15));
    EXPECT_EQ(code_dot_i8(a, b, 0), 0.0f);
}

std::vector<std::int8_t> codes_of(scalar_quantizer_t const& quantizer, std::vector<float> const& row) {
    std::vector<std::int8_t> codes(row.size());
    quantizer.encode(row.data(), codes.data());
    return codes;
}

TEST(ScalarQuantizer, IntegerDataOfRange255CodesWithoutLoss) {
    // Pixels: squared L2 of the codes is that of the values, exactly.
    std::mt19937 generator(3);
    std::uniform_int_distribution<int> pixel(0, 255);
    std::vector<std::vector<float>> rows(50, std::vector<float>(16));
    for (auto& row : rows)
        for (float& value : row)
            value = static_cast<float>(pixel(generator));
    rows[0][0] = 0;
    rows[1][0] = 255;
    scalar_quantizer_t quantizer;
    ASSERT_TRUE(quantizer.start(scalar_quantizer_t::rule_t::shifted_k, 16));
    for (auto const& row : rows)
        quantizer.observe(row.data());
    quantizer.finish();
    EXPECT_EQ(quantizer.distance(), code_distance_t::l2sq_k);
    for (std::size_t a = 0; a != rows.size(); ++a)
        for (std::size_t b = 0; b != rows.size(); ++b) {
            float const exact = metric_l2sq_gt<float, float>{}(rows[a].data(), rows[b].data(), 16);
            EXPECT_EQ(metric_l2sq_i8_t{}(codes_of(quantizer, rows[a]).data(), codes_of(quantizer, rows[b]).data(), 16),
                      exact);
        }
}

TEST(ScalarQuantizer, RulesBoundAndClampTheirCodes) {
    struct case_t {
        scalar_quantizer_t::rule_t rule;
        std::vector<float> trained_low, trained_high, row;
        std::vector<std::int8_t> expected;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    case_t const cases[] = {
        // Range 0..10 over 255 steps of 10/255; beyond both ends clamped; NaN at the low end.
        {scalar_quantizer_t::rule_t::shifted_k, {0, 0, 0, 0}, {10, 10, 10, 10}, {0, 10, -5, nan}, {-128, 127, -128, -128}},
        // Largest magnitude 2 over 127 steps.
        {scalar_quantizer_t::rule_t::symmetric_k, {-2, 0, 0}, {1, 1, 1}, {-2, 0.5f, 9}, {-127, 32, 127}},
        // A unit vector's codes, whatever its length; zero codes as the origin.
        {scalar_quantizer_t::rule_t::unit_k, {3, 0}, {0, 4}, {0, 8}, {-128, 127}},
        {scalar_quantizer_t::rule_t::unit_k, {3, 0}, {0, 4}, {0, 0.5f}, {-128, 127}},
        {scalar_quantizer_t::rule_t::unit_k, {3, 0}, {0, 4}, {0, 0}, {-128, -128}},
    };
    for (case_t const& c : cases) {
        scalar_quantizer_t quantizer;
        ASSERT_TRUE(quantizer.start(c.rule, c.row.size()));
        // Observed in both orders: the same training.
        scalar_quantizer_t reversed;
        ASSERT_TRUE(reversed.start(c.rule, c.row.size()));
        quantizer.observe(c.trained_low.data());
        quantizer.observe(c.trained_high.data());
        reversed.observe(c.trained_high.data());
        reversed.observe(c.trained_low.data());
        quantizer.finish();
        reversed.finish();
        EXPECT_EQ(codes_of(quantizer, c.row), c.expected) << static_cast<int>(c.rule);
        EXPECT_EQ(codes_of(reversed, c.row), c.expected) << static_cast<int>(c.rule);
    }
}

TEST(ScalarQuantizer, RangesObservedInPartsAndMergedCodeAsOneTraining) {
    std::mt19937 generator(11);
    std::normal_distribution<float> normal;
    std::size_t const count = 60, dimensions = 9;
    std::vector<std::vector<float>> rows(count, std::vector<float>(dimensions));
    for (auto& row : rows)
        for (float& value : row)
            value = 3 * normal(generator) + 1;
    for (scalar_quantizer_t::rule_t rule :
         {scalar_quantizer_t::rule_t::shifted_k, scalar_quantizer_t::rule_t::symmetric_k,
          scalar_quantizer_t::rule_t::unit_k}) {
        scalar_quantizer_t whole;
        ASSERT_TRUE(whole.start(rule, dimensions));
        for (auto const& row : rows)
            whole.observe(row.data());
        whole.finish();
        // Parts of one row, of none and of the rest; merged in either order.
        for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(37)}) {
            scalar_quantizer_t front, back, merged, reversed;
            for (scalar_quantizer_t* part : {&front, &back, &merged, &reversed})
                ASSERT_TRUE(part->start(rule, dimensions));
            for (std::size_t i = 0; i != count; ++i)
                (i < cut ? front : back).observe(rows[i].data());
            merged.merge(front);
            merged.merge(back);
            reversed.merge(back);
            reversed.merge(front);
            merged.finish();
            reversed.finish();
            EXPECT_EQ(merged.observed(), count);
            for (auto const& row : rows) {
                EXPECT_EQ(codes_of(merged, row), codes_of(whole, row)) << static_cast<int>(rule) << " cut " << cut;
                EXPECT_EQ(codes_of(reversed, row), codes_of(whole, row)) << static_cast<int>(rule) << " cut " << cut;
            }
        }
    }
}

} // namespace
