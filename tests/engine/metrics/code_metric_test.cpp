#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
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

/// Sealed rows of `elements` codes, `count` of them and a query, one buffer
/// each at an odd offset from the next, drawn from `pick`.
struct sealed_rows_t {
    std::vector<std::vector<std::int8_t>> storage;
    std::vector<void const*> rows;
    void const* query = nullptr;

    template <typename pick_at> sealed_rows_t(std::size_t elements, std::size_t count, pick_at&& pick) {
        for (std::size_t r = 0; r != count + 1; ++r) {
            std::vector<std::int8_t>& bytes = storage.emplace_back(code_row_bytes(elements) + 1 + r % 4);
            std::int8_t* const row = bytes.data() + 1 + r % 4;
            for (std::size_t i = 0; i != elements; ++i)
                row[i] = pick(r, i);
            seal_code_row(row, elements, 0.0f);
            (r == count ? query : rows.emplace_back()) = row;
        }
    }
};

/// The sealed kernels against the serial routines on every set, the
/// fallbacks without the byte dot products included: every count up to
/// two registers' worth of rows, lengths across the blocks and their tails,
/// random codes and the extreme ones (codes 0 and 255, bytes -128 and 127),
/// up to the longest rows, where the sums come closest to 32 bits.
TEST(CodeMetric, SealedRowsGiveTheSerialBitsOnEverySet) {
    std::mt19937 generator(29);
    std::uniform_int_distribution<int> byte(-128, 127), coin(0, 1);
    struct fill_t {
        char const* name;
        std::function<std::int8_t(std::size_t, std::size_t)> pick;
    };
    std::vector<fill_t> const fills = {
        {"random", [&](std::size_t, std::size_t) { return static_cast<std::int8_t>(byte(generator)); }},
        {"extremes", [&](std::size_t, std::size_t) { return static_cast<std::int8_t>(coin(generator) ? 127 : -128); }},
        // The query at one end, every row at the other: the largest sums.
        {"opposite", [](std::size_t r, std::size_t) { return static_cast<std::int8_t>(r == 17 ? -128 : 127); }},
        {"zeros", [](std::size_t, std::size_t) { return std::int8_t(0); }},
    };
    std::vector<kernel_test::kernel_target_t> sets = kernel_test::code_sets();
    sets.push_back("serial");
    for (code_distance_t distance : {code_distance_t::l2sq_k, code_distance_t::dot_k})
        for (std::size_t elements : {0, 1, 3, 4, 31, 32, 33, 63, 64, 65, 100, 784, 1000, 32768})
            for (fill_t const& fill : fills) {
                sealed_rows_t const sealed(elements, 17, fill.pick);
                code_metric_t const metric{distance, elements};
                std::vector<float> serial;
                for (void const* row : sealed.rows)
                    serial.push_back(distance == code_distance_t::l2sq_k
                                         ? metric_l2sq_i8_t{}(sealed.query, row, elements)
                                         : code_dot_i8(sealed.query, row, elements));
                for (kernel_test::kernel_target_t const& set : sets) {
                    kernel_test::kernel_scope_t scope(set);
                    for (std::size_t count = 0; count <= sealed.rows.size(); ++count) {
                        std::vector<float> batched(count, -1.0f);
                        metric.batch_sealed(sealed.query, sealed.rows.data(), count, batched.data());
                        for (std::size_t r = 0; r != count; ++r)
                            ASSERT_TRUE(kernel_test::same_result(batched[r], serial[r]))
                                << set << " " << fill.name << " elements " << elements << " count " << count
                                << " row " << r << ": " << batched[r] << " against " << serial[r];
                    }
                }
            }
}

TEST(CodeMetric, SealingWritesTheSumsAndLossAfterZeroPadding) {
    std::vector<std::int8_t> row(code_row_bytes(5), std::int8_t(0x55));
    std::int8_t const codes[] = {-128, 127, 3, -1, 0};
    std::copy(std::begin(codes), std::end(codes), row.begin());
    seal_code_row(row.data(), 5, 2.5f);
    EXPECT_EQ(code_row_sums_offset(5), 8u);
    EXPECT_EQ(row[5], 0);
    EXPECT_EQ(row[7], 0);
    std::int32_t sums[2];
    std::memcpy(sums, row.data() + 8, sizeof sums);
    EXPECT_EQ(sums[0], 16384 + 16129 + 9 + 1);
    EXPECT_EQ(sums[1], -128 + 127 + 3 - 1);
    EXPECT_EQ(code_row_loss(row.data(), 5), 2.5f);
    EXPECT_EQ(code_row_bytes(5), 20u);
}

// The products are 16384, -16256, 15 and 0, which sum to 143, so the result is -143. The sign is
// turned so that a larger dot product ranks as a smaller distance. The first product, -128 times
// -128, is the largest two signed bytes can give.
TEST(CodeMetric, SerialDotIsTheNegatedIntegerSum) {
    std::int8_t const a[] = {-128, 127, 3, -1};
    std::int8_t const b[] = {-128, -128, 5, 0};
    EXPECT_EQ(code_dot_i8(a, b, 4), -static_cast<float>(16384 - 16256 + 15));
    EXPECT_EQ(code_dot_i8(a, b, 0), 0.0f);
}

// The quantizer must be finished, and the row must have the length given to start, since encode
// receives only pointers and one code per element is reserved here.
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
    // These two values fix the trained range at exactly 0 to 255, whatever the generator drew.
    // Over 255 steps each step is then 1 and a code is its value minus 128; the shift cancels in
    // every difference. Pinning one element suffices only because the range is shared by all
    // elements. The sums stay below 2^24, so binary32 holds them exactly.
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

/// A row as the rules read it: itself, or divided by its norm for `unit_k`
/// (zero for a zero row).
std::vector<float> as_coded(scalar_quantizer_t::rule_t rule, std::vector<float> const& row) {
    if (rule != scalar_quantizer_t::rule_t::unit_k)
        return row;
    float squares = 0;
    for (float x : row)
        squares += x * x;
    float const norm = std::sqrt(squares);
    std::vector<float> unit;
    for (float x : row)
        unit.push_back(norm > 0 ? x / norm : 0.0f);
    return unit;
}

/// The codes as the rules define them, value by value: round half up by
/// rounding down, then clamp; `low` and `scale` are the training's.
std::vector<std::int8_t> defined_codes(scalar_quantizer_t::rule_t rule, std::vector<float> const& low, float scale,
                                       std::vector<float> const& row) {
    std::vector<std::int8_t> codes;
    std::vector<float> const coded = as_coded(rule, row);
    for (std::size_t d = 0; d != row.size(); ++d) {
        if (rule == scalar_quantizer_t::rule_t::symmetric_k) {
            float const steps = std::floor(coded[d] / scale + 0.5f);
            codes.push_back(static_cast<std::int8_t>(steps >= -127 ? (steps <= 127 ? steps : 127) : -127));
        } else {
            float const steps = std::floor((coded[d] - low[d]) / scale + 0.5f);
            codes.push_back(static_cast<std::int8_t>(int(steps >= 0 ? (steps <= 255 ? steps : 255) : 0) - 128));
        }
    }
    return codes;
}

/// Encoding agrees with the definition on values at and around every
/// rounding boundary and both clamps, on infinities and NaN, over rows long
/// enough for any blocks and tails a compiler makes of its loops, for every
/// rule and for scales that are and are not powers of two.
TEST(ScalarQuantizer, EncodingFollowsTheDefinitionValueByValue) {
    float const inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> values = {0.0f, -0.0f, inf, -inf, nan, 1e30f, -1e30f, 3e-39f, -3e-39f};
    for (float step = -260.0f; step <= 260.0f; step += 0.25f)
        for (float nudge : {-1e-3f, 0.0f, 1e-3f})
            values.push_back(step + nudge);
    std::mt19937 generator(5);
    std::shuffle(values.begin(), values.end(), generator);
    std::size_t const dimensions = values.size();
    using rule_t = scalar_quantizer_t::rule_t;
    for (rule_t rule : {rule_t::shifted_k, rule_t::symmetric_k, rule_t::unit_k})
        for (float range : {253.0f, 125.0f, 0.75f}) {
            std::vector<float> first(dimensions), second(dimensions);
            for (std::size_t d = 0; d != dimensions; ++d) {
                first[d] = -range / 2 - float(d % 3);
                second[d] = range / 2;
            }
            scalar_quantizer_t quantizer;
            ASSERT_TRUE(quantizer.start(rule, dimensions));
            quantizer.observe(first.data());
            quantizer.observe(second.data());
            quantizer.finish();
            // The training as the rules define it.
            std::vector<float> const a = as_coded(rule, first), b = as_coded(rule, second);
            std::vector<float> low(dimensions);
            float widest = 0;
            for (std::size_t d = 0; d != dimensions; ++d) {
                low[d] = std::fmin(a[d], b[d]);
                float const spread = rule == rule_t::symmetric_k ? std::fmax(std::fabs(a[d]), std::fabs(b[d]))
                                                                 : std::fmax(a[d], b[d]) - low[d];
                widest = std::fmax(widest, spread);
            }
            float const scale = widest / (rule == rule_t::symmetric_k ? 127.0f : 255.0f);
            std::vector<float> scaled = values;
            for (float& x : scaled)
                x *= scale;
            for (std::vector<float> const& row : {values, scaled, first, second, std::vector<float>(dimensions, 0.0f)})
                EXPECT_EQ(codes_of(quantizer, row), defined_codes(rule, low, scale, row))
                    << "rule " << int(rule) << " range " << range;
        }
}

TEST(ScalarQuantizer, RulesBoundAndClampTheirCodes) {
    struct case_t {
        scalar_quantizer_t::rule_t rule;
        std::vector<float> trained_low, trained_high, row;
        std::vector<std::int8_t> expected;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // In the symmetric case a step is 2/127, so 0.5 becomes 31.75 and rounds to 32, and 9 is
    // clamped to 127. In the unit cases the training rows shrink to (1, 0) and (0, 1), giving a
    // range of 0 to 1. Rows {0, 8} and {0, 0.5} both shrink to (0, 1) and share their codes, while
    // a zero row has no direction and takes the code of 0 throughout.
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
        // Training ends here for both quantizers; encode relies on the range that finish settles.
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
