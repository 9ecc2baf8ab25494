/*
 * Checks how an index's traversal is chosen by name, which metrics allow sq8, and what switching
 * to it changes. A refused name or metric must give an error message and leave the previous
 * traversal in force, while a later change of metric may itself move the index back to exact. The
 * remaining tests compare sq8 results with directly computed distances, and compare indexes built
 * with and without codes by their streams and memory use. Error pointers are cleared between calls
 * that are expected to fail, so that a message belongs to the call just made.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/flat_test_index.hpp"

namespace {

using flat_test::index_t;

TEST(FlatTraversal, NamesAreCheckedAndReadBack) {
    index_t index(8, 64);
    quorvex_error_t error = nullptr;
    EXPECT_STREQ(quorvex_traversal(index.handle, &error), "exact");
    struct case_t {
        char const* name;
        char const* message;
        char const* after;
    };
    // The cases run in order on one index, so the third column shows what survives a refusal:
    // "SQ8" fails because case matters, and the "sq8" set by the first case stays. Only the last
    // case moves the index back to "exact".
    case_t const cases[] = {
        {"sq8", nullptr, "sq8"},
        {"SQ8", "Unknown traversal: use \"exact\" or \"sq8\"", "sq8"},
        {"", "Unknown traversal: use \"exact\" or \"sq8\"", "sq8"},
        {nullptr, "Null argument!", "sq8"},
        {"exact", nullptr, "exact"},
    };
    for (case_t const& c : cases) {
        error = nullptr;
        quorvex_change_traversal(index.handle, c.name, &error);
        if (c.message)
            EXPECT_STREQ(error, c.message) << (c.name ? c.name : "null");
        else
            EXPECT_EQ(error, nullptr) << error;
        error = nullptr;
        EXPECT_STREQ(quorvex_traversal(index.handle, &error), c.after);
    }
    // Without an index there is no name to return, so the getter gives null and reports through
    // the error.
    error = nullptr;
    EXPECT_EQ(quorvex_traversal(nullptr, &error), nullptr);
    EXPECT_STREQ(error, "Null argument!");
}

TEST(FlatTraversal, UncoveredMetricsAreRefusedAndMetricChangesFallBack) {
    quorvex_error_t error = nullptr;
    for (quorvex_metric_kind_t uncovered : {quorvex_metric_pearson_k, quorvex_metric_manhattan_k}) {
        index_t index(8, 64, false, uncovered);
        error = nullptr;
        quorvex_change_traversal(index.handle, "sq8", &error);
        EXPECT_STREQ(error, "The sq8 traversal covers the l2sq, ip and cos metrics only") << uncovered;
        // The refusal leaves the index on the traversal it started with.
        EXPECT_STREQ(quorvex_traversal(index.handle, nullptr), "exact");
    }

    index_t l2(8, 64);
    error = nullptr;
    quorvex_change_traversal(l2.handle, "sq8", &error);
    ASSERT_EQ(error, nullptr);
    // Both l2sq and cos are covered by sq8, so this change keeps the traversal. The change to
    // haversine below succeeds as well, but drops it to exact without an error.
    quorvex_change_metric_kind(l2.handle, quorvex_metric_cos_k, &error);
    ASSERT_EQ(error, nullptr);
    EXPECT_STREQ(quorvex_traversal(l2.handle, nullptr), "sq8");
    quorvex_change_metric_kind(l2.handle, quorvex_metric_haversine_k, &error);
    ASSERT_EQ(error, nullptr);
    EXPECT_STREQ(quorvex_traversal(l2.handle, nullptr), "exact");
}

TEST(FlatTraversal, Sq8SearchesReturnExactDistancesAndTheRerankDepthIsKept) {
    constexpr std::size_t dims = 16, count = 500;
    index_t index(dims, count);
    std::vector<float> const rows = flat_test::random_vectors(count, dims, 21);
    for (std::size_t i = 0; i != count; ++i)
        index.add(i, rows.data() + i * dims);
    // Taken before the switch, to show below that neither the traversal nor the rerank depth
    // alters the stream.
    std::vector<std::uint8_t> const before = index.stream();
    quorvex_error_t error = nullptr;
    quorvex_change_traversal(index.handle, "sq8", &error);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(quorvex_rerank_depth(index.handle, &error), 0u);
    quorvex_change_rerank_depth(index.handle, 32, &error);
    EXPECT_EQ(quorvex_rerank_depth(index.handle, &error), 32u);
    EXPECT_EQ(index.stream(), before);
    for (std::size_t q = 0; q != 20; ++q) {
        // Queries are stored rows, every seventh one: q = 3 takes row 21, and the last, q = 19,
        // takes row 133 of 500. A row is its own nearest neighbour, so the first key must be q *
        // 7.
        float const* query = rows.data() + q * 7 * dims;
        quorvex_key_t keys[5];
        quorvex_distance_t distances[5];
        ASSERT_EQ(quorvex_search(index.handle, query, quorvex_scalar_f32_k, 5, keys, distances, &error), 5u);
        ASSERT_EQ(error, nullptr);
        EXPECT_EQ(keys[0], q * 7);
        for (std::size_t i = 0; i != 5; ++i) {
            // Recomputed from the original floats, so a distance estimated from codes would not
            // match. The comparison is by bytes and allows no rounding difference.
            quorvex_distance_t const exact = quorvex_distance(query, rows.data() + keys[i] * dims,
                                                              quorvex_scalar_f32_k, dims, quorvex_metric_l2sq_k, &error);
            EXPECT_EQ(std::memcmp(&exact, &distances[i], sizeof exact), 0) << i;
        }
    }
}

} // namespace

namespace {

TEST(FlatTraversal, BuildCodesAreOnByDefaultAndOffReleasesThem) {
    constexpr std::size_t dims = 32, count = 1100;
    std::vector<float> const rows = flat_test::random_vectors(count, dims, 23);
    // Builds an index from the same rows with codes on or off. The switch is made before the first
    // row is added, so the whole graph is linked under one setting, and the initial check shows
    // that codes are on unless turned off.
    auto const built = [&](bool codes) {
        auto index = std::make_unique<index_t>(dims, count);
        quorvex_error_t error = nullptr;
        EXPECT_TRUE(quorvex_build_codes(index->handle, &error));
        if (!codes)
            quorvex_change_build_codes(index->handle, false, &error);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(quorvex_build_codes(index->handle, &error), codes);
        for (std::size_t i = 0; i != count; ++i)
            index->add(i, rows.data() + i * dims);
        return index;
    };
    std::unique_ptr<index_t> const on = built(true);
    std::unique_ptr<index_t> const off = built(false);
    // The same stream format without the codes, from other links.
    EXPECT_EQ(on->stream().size(), off->stream().size());
    // Equal sizes with different contents: the codes add nothing to the stream, but they do
    // influence which links are chosen.
    EXPECT_NE(on->stream(), off->stream());
    std::size_t const with_codes = quorvex_memory_usage(on->handle, nullptr);
    EXPECT_GT(with_codes, quorvex_memory_usage(off->handle, nullptr));
    quorvex_error_t error = nullptr;
    // Turning codes off on an index that is already filled has to free their memory at once, so
    // the usage must fall below the figure taken above.
    quorvex_change_build_codes(on->handle, false, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_LT(quorvex_memory_usage(on->handle, nullptr), with_codes);

    EXPECT_FALSE(quorvex_build_codes(nullptr, &error));
    EXPECT_STREQ(error, "Null argument!");
    // Cleared so that the next check sees the setter's own message and not the one left by the
    // getter.
    error = nullptr;
    quorvex_change_build_codes(nullptr, true, &error);
    EXPECT_STREQ(error, "Null argument!");
}

} // namespace
