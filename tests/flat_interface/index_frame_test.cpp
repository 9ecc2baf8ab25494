/*
 * Follows an index through creation from options, settings, changes of metric and release. Three
 * special outcomes of quorvex_init are kept apart: a shell from null options, a null handle with a
 * message for options that cannot work, and an index without a metric for a kind out of range.
 * handle_t owns an index that was made, so a test that stops early frees it too. The metric tests
 * search after a change, and the distance or the nearest key shows which metric is in force.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"

namespace {

// Fields left at zero ask for the defaults, which DefaultsAndSetters spells out. Clearing the
// whole struct matters, since fields not set here would otherwise be indeterminate.
quorvex_init_options_t options_of(quorvex_metric_kind_t metric, quorvex_scalar_kind_t scalar, std::size_t dimensions) {
    quorvex_init_options_t options;
    std::memset(&options, 0, sizeof options);
    options.metric_kind = metric;
    options.scalar_kind = scalar;
    options.dimensions = dimensions;
    return options;
}

/// Frees its handle at the end of the test.
struct handle_t {
    quorvex_index_t index = nullptr;
    explicit handle_t(quorvex_index_t made) : index(made) {}
    // A null handle is fine here, as FreeAcceptsNull shows. Copies are deleted because two owners
    // would free one index twice.
    ~handle_t() { quorvex_free(index, nullptr); }
    handle_t(handle_t const&) = delete;
    handle_t& operator=(handle_t const&) = delete;
};

} // namespace

TEST(FlatInit, NullOptionsGiveAShell) {
    quorvex_error_t error = "earlier";
    handle_t shell(quorvex_init(nullptr, &error));
    ASSERT_NE(shell.index, nullptr);
    // Success leaves an older message in place, so error is reset by hand before the add and the
    // search below.
    EXPECT_STREQ(error, "earlier");
    EXPECT_STREQ(quorvex_hardware_acceleration(shell.index, &error), "uninitialized");
    EXPECT_EQ(quorvex_size(shell.index, &error), 0u);
    EXPECT_EQ(quorvex_capacity(shell.index, &error), 0u);
    float const vector[2] = {1, 2};
    error = nullptr;
    quorvex_add(shell.index, 1, vector, quorvex_scalar_f32_k, &error);
    EXPECT_STREQ(error, "Index has no graph!");
    quorvex_key_t keys[2] = {7, 7};
    quorvex_distance_t distances[2];
    error = nullptr;
    // Unlike the add, a search of a shell is no error: it finds 0 entries, and the first key cell
    // goes from the filler 7 to 0.
    EXPECT_EQ(quorvex_search(shell.index, vector, quorvex_scalar_f32_k, 2, keys, distances, &error), 0u);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(keys[0], 0u);
}

TEST(FlatInit, OptionsThatMakeNoIndex) {
    struct case_t {
        quorvex_metric_kind_t metric;
        quorvex_scalar_kind_t scalar;
        std::size_t dimensions;
        std::size_t connectivity;
        char const* message;
    };
    // With a 64-bit size_t, most / 64 + 1 is 2^58, and 2^58 times 64 bits is 2^64, which wraps to
    // 0. The limit is strict: 2^32 i8 components and 2^35 single bits both come to exactly 4 GiB
    // and are refused.
    constexpr std::size_t most = SIZE_MAX;
    constexpr char const too_many[] = "Too many dimensions: a vector must take fewer than 4 GiB of its scalar kind";
    case_t const cases[] = {
        {quorvex_metric_haversine_k, quorvex_scalar_f16_k, 4, 0, "Unknown metric kind!"},
        {quorvex_metric_divergence_k, quorvex_scalar_i8_k, 4, 0, "Unknown metric kind!"},
        {quorvex_metric_cos_k, quorvex_scalar_f32_k, 4, 1,
         "Connectivity must be at least 2, otherwise the index degenerates into ropes"},
        // Sizes that wrap: 2^62 + 2 binary32 components would be 8 bytes, and
        // SIZE_MAX - 6 bits no byte at all.
        {quorvex_metric_l2sq_k, quorvex_scalar_f32_k, (std::size_t(1) << 62) + 2, 0, too_many},
        {quorvex_metric_hamming_k, quorvex_scalar_b1_k, most - 6, 0, too_many},
        {quorvex_metric_ip_k, quorvex_scalar_f64_k, most / 64 + 1, 0, too_many},
        // No wrap, but more bytes than a saved stream can describe.
        {quorvex_metric_cos_k, quorvex_scalar_i8_k, std::size_t(1) << 32, 0, too_many},
        {quorvex_metric_tanimoto_k, quorvex_scalar_b1_k, std::size_t(1) << 35, 0, too_many},
    };
    for (case_t const& c : cases) {
        quorvex_init_options_t options = options_of(c.metric, c.scalar, c.dimensions);
        options.connectivity = c.connectivity;
        quorvex_error_t error = nullptr;
        EXPECT_EQ(quorvex_init(&options, &error), nullptr) << c.dimensions;
        EXPECT_STREQ(error, c.message) << c.dimensions;
    }
}

TEST(FlatInit, OutOfRangeMetricKindGivesAMetricLessIndex) {
    quorvex_init_options_t options = options_of(static_cast<quorvex_metric_kind_t>(12), quorvex_scalar_f32_k, 4);
    quorvex_error_t error = nullptr;
    handle_t index(quorvex_init(&options, &error));
    ASSERT_NE(index.index, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_STREQ(quorvex_hardware_acceleration(index.index, &error), "uninitialized");
    // Room is reserved first, so the refusal below is not for lack of space.
    quorvex_reserve(index.index, 10, &error);
    float const vector[4] = {1, 2, 3, 4};
    quorvex_add(index.index, 1, vector, quorvex_scalar_f32_k, &error);
    EXPECT_STREQ(error, "Index has no metric!");
}

TEST(FlatInit, DefaultsAndSetters) {
    quorvex_init_options_t options = options_of(quorvex_metric_cos_k, quorvex_scalar_f32_k, 8);
    quorvex_error_t error = nullptr;
    handle_t index(quorvex_init(&options, &error));
    ASSERT_NE(index.index, nullptr);
    // The options were left at zero, so these three are the library's defaults.
    EXPECT_EQ(quorvex_connectivity(index.index, &error), 16u);
    EXPECT_EQ(quorvex_expansion_add(index.index, &error), 128u);
    EXPECT_EQ(quorvex_expansion_search(index.index, &error), 64u);
    EXPECT_EQ(quorvex_dimensions(index.index, &error), 8u);
    EXPECT_STREQ(quorvex_hardware_acceleration(index.index, &error), "serial");
    // A zero given to the setter is stored as it is, while a zero at creation means the default.
    quorvex_change_expansion_search(index.index, 0, &error);
    EXPECT_EQ(quorvex_expansion_search(index.index, &error), 0u);
    quorvex_change_expansion_add(index.index, 40, &error);
    EXPECT_EQ(quorvex_expansion_add(index.index, &error), 40u);
    quorvex_reserve(index.index, 1024, &error);
    // Capacity can exceed the 1024 asked for, so code that depends on it has to read it back.
    EXPECT_EQ(quorvex_capacity(index.index, &error), 2048u);
    quorvex_change_threads_add(index.index, 3, &error);
    quorvex_change_threads_search(index.index, 5, &error);
    EXPECT_EQ(quorvex_capacity(index.index, &error), 2048u);
    EXPECT_EQ(error, nullptr);
    EXPECT_GT(quorvex_memory_usage(index.index, &error), 2048u * 8);
}

TEST(FlatInit, FreeAcceptsNull) { quorvex_free(nullptr, nullptr); }

TEST(FlatMetric, ChangeToInnerProductRanksByDotProduct) {
    quorvex_init_options_t options = options_of(quorvex_metric_cos_k, quorvex_scalar_f32_k, 2);
    quorvex_error_t error = nullptr;
    handle_t index(quorvex_init(&options, &error));
    quorvex_reserve(index.index, 10, &error);
    // Under cosine the small vector wins with distance 0, as the large one is slightly off the
    // query's direction. The dot products are 1 and 10, so inner product gives 1 - 1 = 0 against 1
    // - 10 = -9 and the large one wins.
    float const small[2] = {1, 0}, large[2] = {10, 1};
    quorvex_add(index.index, 1, small, quorvex_scalar_f32_k, &error);
    quorvex_add(index.index, 2, large, quorvex_scalar_f32_k, &error);
    float const query[2] = {1, 0};
    quorvex_key_t keys[2];
    quorvex_distance_t distances[2];
    quorvex_search(index.index, query, quorvex_scalar_f32_k, 1, keys, distances, &error);
    EXPECT_EQ(keys[0], 1u); // same direction
    quorvex_change_metric_kind(index.index, quorvex_metric_ip_k, &error);
    EXPECT_STREQ(quorvex_hardware_acceleration(index.index, &error), "serial");
    quorvex_search(index.index, query, quorvex_scalar_f32_k, 1, keys, distances, &error);
    EXPECT_EQ(keys[0], 2u); // larger dot product
    EXPECT_EQ(distances[0], 1.0f - 10.0f);
    EXPECT_EQ(error, nullptr);
}

TEST(FlatMetric, RefusedChangesKeepThePreviousMetric) {
    quorvex_init_options_t options = options_of(quorvex_metric_l2sq_k, quorvex_scalar_f32_k, 2);
    quorvex_error_t error = nullptr;
    handle_t index(quorvex_init(&options, &error));
    quorvex_reserve(index.index, 10, &error);
    float const a[2] = {0, 0};
    quorvex_add(index.index, 1, a, quorvex_scalar_f32_k, &error);
    for (int kind : {42, static_cast<int>(quorvex_metric_hamming_k) + 100}) {
        error = nullptr;
        quorvex_change_metric_kind(index.index, static_cast<quorvex_metric_kind_t>(kind), &error);
        EXPECT_STREQ(error, "Unknown metric kind!");
    }
    error = nullptr;
    quorvex_change_metric(index.index, nullptr, nullptr, quorvex_metric_ip_k, &error);
    EXPECT_STREQ(error, "Unknown metric kind!");
    float const query[2] = {3, 4};
    quorvex_key_t key;
    quorvex_distance_t distance;
    error = nullptr;
    quorvex_search(index.index, query, quorvex_scalar_f32_k, 1, &key, &distance, &error);
    // Squared l2 from (0, 0) to (3, 4) is 9 + 16 = 25. Inner product would have given 1 - 0 = 1,
    // so the refused changes did not take hold.
    EXPECT_EQ(distance, 25.0f);
}

namespace {

struct calls_t {
    int count = 0;
    void const* last_state = nullptr;
};

// Squared difference of two single floats, for 1-dimensional indexes. The state is used without a
// null test, so the metric must be set together with a calls_t. memcpy reads the values without
// asking for aligned pointers.
quorvex_distance_t with_state(void const* a, void const* b, void* state) {
    auto* calls = static_cast<calls_t*>(state);
    ++calls->count;
    calls->last_state = state;
    float x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return (x - y) * (x - y);
}

} // namespace

TEST(FlatMetric, CallerStateReachesEveryComparison) {
    quorvex_init_options_t options = options_of(quorvex_metric_l2sq_k, quorvex_scalar_f32_k, 1);
    quorvex_error_t error = nullptr;
    handle_t index(quorvex_init(&options, &error));
    quorvex_reserve(index.index, 10, &error);
    // The index keeps this address and passes it to the comparisons, so calls has to live as long
    // as vectors are added or searched.
    calls_t calls;
    quorvex_change_metric(index.index,
                          reinterpret_cast<quorvex_metric_t>(reinterpret_cast<void (*)()>(&with_state)), &calls,
                          quorvex_metric_l2sq_k, &error);
    for (int i = 0; i != 5; ++i) {
        float const value = float(i);
        quorvex_add(index.index, static_cast<quorvex_key_t>(i), &value, quorvex_scalar_f32_k, &error);
    }
    int const after_adds = calls.count;
    EXPECT_GT(after_adds, 0);
    // Squared, 3.2 is 0.04 away from 3 and 0.64 away from 4, so key 3 is nearest.
    float const query = 3.2f;
    quorvex_key_t key;
    quorvex_distance_t distance;
    quorvex_search(index.index, &query, quorvex_scalar_f32_k, 1, &key, &distance, &error);
    EXPECT_EQ(key, 3u);
    EXPECT_GT(calls.count, after_adds);
    EXPECT_EQ(calls.last_state, &calls);
    EXPECT_EQ(error, nullptr);
}
