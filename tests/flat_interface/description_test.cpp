/*
 * Checks what an index reports about itself through quorvex_describe, how metric kinds are turned
 * into names, and how a caller's own distance function gets its state. The describe test takes one
 * shell through several stages: empty, loaded from a saved stream, then loaded again from a copy
 * whose metric letter was altered. The description is read after each stage, so the order of those
 * steps matters. The last test swaps in a Manhattan distance and shows by small numbers that
 * searches use it.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "flat_test_index.hpp"

// What an index tells about itself, the names of the metrics, and caller
// metrics that take a state.

namespace {

// Builds an index from four options and leaves the others at zero. The caller owns the handle and
// must free it. EXPECT is used and not ASSERT, since a gtest ASSERT can only stand in a function
// that returns void.
quorvex_index_t made(quorvex_metric_kind_t metric, quorvex_scalar_kind_t scalar, std::size_t dimensions, bool multi) {
    quorvex_init_options_t options;
    std::memset(&options, 0, sizeof options);
    options.metric_kind = metric;
    options.scalar_kind = scalar;
    options.dimensions = dimensions;
    options.multi = multi;
    quorvex_error_t error = nullptr;
    quorvex_index_t index = quorvex_init(&options, &error);
    EXPECT_EQ(error, nullptr);
    return index;
}

} // namespace

TEST(FlatDescribe, TellsKindsDimensionsMultiAndWhetherTheIndexMeasures) {
    struct case_t {
        quorvex_metric_kind_t metric;
        quorvex_scalar_kind_t scalar;
        std::size_t dimensions;
        bool multi;
        unsigned code;
        bool has_metric;
    };
    case_t const cases[] = {{quorvex_metric_l2sq_k, quorvex_scalar_f32_k, 5, false, 'e', true},
                            {quorvex_metric_hamming_k, quorvex_scalar_b1_k, 70, true, 'b', true},
                            {quorvex_metric_cos_k, quorvex_scalar_i8_k, 3, false, 'c', true},
                            {quorvex_metric_cos_k, quorvex_scalar_f16_k, 4, true, 'c', true}};
    for (case_t const& tried : cases) {
        quorvex_index_t index = made(tried.metric, tried.scalar, tried.dimensions, tried.multi);
        quorvex_description_t description;
        // Filled with junk first, so a field that quorvex_describe skipped would not pass for a
        // correct zero or false.
        std::memset(&description, 0xAB, sizeof description);
        quorvex_error_t error = nullptr;
        quorvex_describe(index, &description, &error);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(description.scalar_kind, tried.scalar);
        EXPECT_EQ(description.metric_kind, tried.metric);
        EXPECT_EQ(description.metric_code, tried.code);
        EXPECT_EQ(description.metric_code, quorvex_metric_code(index, &error));
        EXPECT_EQ(description.dimensions, tried.dimensions);
        EXPECT_EQ(description.multi, tried.multi);
        EXPECT_EQ(description.has_metric, tried.has_metric) << tried.code;
        quorvex_free(index, nullptr);
    }

    // A shell measures nothing until a load; the load brings the file's description.
    flat_test::index_t saved(3, 10, true, quorvex_metric_ip_k);
    float const vector[] = {1, 2, 3};
    saved.add(4, vector);
    std::vector<std::uint8_t> const stream = saved.stream();
    quorvex_error_t error = nullptr;
    quorvex_index_t shell = quorvex_init(nullptr, &error);
    quorvex_description_t description;
    quorvex_describe(shell, &description, &error);
    EXPECT_FALSE(description.has_metric);
    EXPECT_EQ(description.scalar_kind, quorvex_scalar_unknown_k);
    quorvex_load_buffer(shell, stream.data(), stream.size(), &error);
    ASSERT_EQ(error, nullptr);
    quorvex_describe(shell, &description, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(description.has_metric);
    EXPECT_TRUE(description.multi);
    EXPECT_EQ(description.metric_kind, quorvex_metric_ip_k);
    EXPECT_EQ(description.scalar_kind, quorvex_scalar_f32_k);
    EXPECT_EQ(description.dimensions, 3u);

    // A stream whose code names no metric loads, and measures nothing.
    std::vector<std::uint8_t> foreign = stream;
    // The one stored vector comes first: 8 bytes, then 3 components of 4 bytes, so the header
    // starts at byte 20. The next check stops the test if the layout differs.
    std::uint8_t* const header = foreign.data() + 8 + 3 * 4;
    ASSERT_EQ(0, std::memcmp(header, "quorvex", 7));
    // Seven letters and three 2-byte fields put the metric letter at header byte 13, which is
    // stream byte 33.
    std::size_t const metric_at = 7 + 3 * 2;
    ASSERT_EQ(header[metric_at], 'i');
    header[metric_at] = 'z';
    // Loads over the shell that already holds the first stream, so what is described next must
    // come from the second.
    quorvex_load_buffer(shell, foreign.data(), foreign.size(), &error);
    ASSERT_EQ(error, nullptr);
    quorvex_describe(shell, &description, &error);
    // The letter is reported as it was read, even when it maps to no kind.
    EXPECT_EQ(description.metric_code, unsigned('z'));
    EXPECT_EQ(description.metric_kind, quorvex_metric_unknown_k);
    EXPECT_FALSE(description.has_metric);
    quorvex_free(shell, nullptr);

    // An index made without a metric measures nothing either.
    quorvex_index_t metric_less = made(quorvex_metric_unknown_k, quorvex_scalar_f32_k, 4, false);
    quorvex_describe(metric_less, &description, &error);
    EXPECT_EQ(description.metric_kind, quorvex_metric_unknown_k);
    EXPECT_EQ(description.metric_code, 0u);
    EXPECT_FALSE(description.has_metric);
    quorvex_free(metric_less, nullptr);

    quorvex_error_t refused = nullptr;
    quorvex_describe(nullptr, &description, &refused);
    EXPECT_STREQ(refused, "Null argument!");
    refused = nullptr;
    quorvex_describe(saved.handle, nullptr, &refused);
    EXPECT_STREQ(refused, "Null argument!");
}

TEST(FlatMetricName, NamesEveryBuiltInMetricAndRefusesOtherValues) {
    // Ordered by kind value, so kind 1 is at index 0 and kind 11 at index 10.
    char const* const expected[] = {"cos",     "ip",      "l2sq",     "haversine", "divergence", "pearson",
                                    "jaccard", "hamming", "tanimoto", "sorensen",  "manhattan"};
    for (int kind = 1; kind <= 11; ++kind) {
        quorvex_error_t error = nullptr;
        EXPECT_STREQ(quorvex_metric_name(quorvex_metric_kind_t(kind), &error), expected[kind - 1]);
        EXPECT_EQ(error, nullptr);
    }
    for (int kind : {0, 12, -1}) {
        quorvex_error_t error = nullptr;
        EXPECT_EQ(quorvex_metric_name(quorvex_metric_kind_t(kind), &error), nullptr);
        EXPECT_STREQ(error, "Unknown metric kind!");
    }
}

namespace {

struct calls_t {
    std::size_t count = 0;
};

// Manhattan distance over exactly two floats, so it fits only 2-dimensional f32 indexes. A null
// state is allowed and leaves the calls uncounted.
quorvex_distance_t counted_l1(void const* first, void const* second, void* state) {
    if (state)
        ++static_cast<calls_t*>(state)->count;
    float const* a = static_cast<float const*>(first);
    float const* b = static_cast<float const*>(second);
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]);
}

} // namespace

TEST(FlatMetricWithState, ReceivesItsStateOnEveryComparisonNullIncluded) {
    for (bool with_state : {true, false}) {
        flat_test::index_t index(2, 10);
        calls_t calls;
        quorvex_error_t error = nullptr;
        // Set before the adds, so the points go in under this distance too.
        quorvex_change_metric_with_state(index.handle, counted_l1, with_state ? &calls : nullptr,
                                         quorvex_metric_l2sq_k, &error);
        ASSERT_EQ(error, nullptr);
        float const points[][2] = {{0, 0}, {3, 0}, {0, 5}};
        for (quorvex_key_t key = 0; key != 3; ++key)
            index.add(key, points[key]);
        // From (2.5, 0.5) the sums are 3 to key 0, 0.5 + 0.5 = 1 to key 1 and 2.5 + 4.5 = 7 to key
        // 2. Squared l2 would give 0.5 for the nearest, so 1 and 3 show that the callback was
        // used.
        float const query[] = {2.5f, 0.5f};
        quorvex_key_t keys[3];
        quorvex_distance_t distances[3];
        ASSERT_EQ(quorvex_search(index.handle, query, quorvex_scalar_f32_k, 3, keys, distances, &error), 3u);
        EXPECT_EQ(keys[0], 1u);
        EXPECT_EQ(distances[0], 1.0f);
        EXPECT_EQ(distances[1], 3.0f);
        EXPECT_EQ(calls.count != 0, with_state);
        // The callback does not change the letter, which follows the kind passed beside it.
        EXPECT_EQ(quorvex_metric_code(index.handle, &error), unsigned('e'));
    }
    quorvex_error_t error = nullptr;
    flat_test::index_t index(2, 10);
    quorvex_change_metric_with_state(index.handle, nullptr, nullptr, quorvex_metric_l2sq_k, &error);
    EXPECT_STREQ(error, "Unknown metric kind!");
}
