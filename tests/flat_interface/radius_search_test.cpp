/*
 * Checks radius search through the C interface on ten points along a line, where the answers can
 * be worked out by hand. The first test runs a table of radii and buffer capacities and compares
 * the returned count and the keys written. The second spoils one argument per case and expects a
 * count of zero with a message.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/flat_test_index.hpp"
#include "flat_interface/quorvex.h"

namespace {

/// Points 0 .. 9 on the first axis of a plane, keyed by their coordinate.
struct line_t : flat_test::index_t {
    line_t() : index_t(2, 16) {
        for (int i = 0; i != 10; ++i) {
            float const point[2] = {static_cast<float>(i), 0.0f};
            add(static_cast<quorvex_key_t>(i), point);
        }
    }
};

} // namespace

TEST(FlatRadiusSearch, CountsEveryEntryAndWritesTheNearestFirst) {
    line_t const line;
    double const query[2] = {4.0, 0.0};
    struct case_t {
        float radius;
        std::size_t capacity;
        std::size_t count;
        std::vector<quorvex_key_t> keys;
    };
    // Radii are compared with squared distances: 4.0 around the point at 4 takes in 2 to 6, so the
    // count is 5 although capacity 2 leaves room for keys 4 and 3 only. Keys 3 and 5 tie at
    // distance 1, and the smaller is expected first.
    case_t const cases[] = {
        {0.0f, 4, 1, {4}},       {1.0f, 4, 3, {4, 3, 5}}, {4.0f, 2, 5, {4, 3}},
        {100.0f, 0, 10, {}},     {-1.0f, 4, 0, {}},
    };
    for (bool exact : {true, false})
        for (case_t const& c : cases) {
            // No entry has key 99, so the extra cell shows a write beyond the capacity.
            std::vector<quorvex_key_t> keys(c.capacity + 1, 99);
            std::vector<quorvex_distance_t> distances(c.capacity + 1, -1.0f);
            quorvex_error_t error = nullptr;
            std::size_t const count =
                quorvex_search_radius(line.handle, query, quorvex_scalar_f64_k, c.radius, exact, c.capacity,
                                      c.capacity ? keys.data() : nullptr, c.capacity ? distances.data() : nullptr,
                                      &error);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(count, c.count) << c.radius;
            for (std::size_t i = 0; i != c.keys.size(); ++i)
                EXPECT_EQ(keys[i], c.keys[i]) << c.radius << " rank " << i;
            // The cell past the ones written is untouched.
            EXPECT_EQ(keys[std::min(c.count, c.capacity)], 99u);
        }
}

TEST(FlatRadiusSearch, RefusesWhatItCannotUse) {
    line_t const line;
    float const query[2] = {1.0f, 0.0f};
    quorvex_key_t keys[2];
    quorvex_distance_t distances[2];
    struct case_t {
        quorvex_index_t index;
        void const* query;
        quorvex_scalar_kind_t kind;
        quorvex_key_t* keys;
        char const* message;
    };
    // Null keys are refused here because the capacity is 2; with capacity 0 the test above passes
    // null and still gets the full count.
    case_t const cases[] = {
        {nullptr, query, quorvex_scalar_f32_k, keys, "Null argument!"},
        {line.handle, nullptr, quorvex_scalar_f32_k, keys, "Null argument!"},
        {line.handle, query, quorvex_scalar_f32_k, nullptr, "Null argument!"},
        {line.handle, query, static_cast<quorvex_scalar_kind_t>(77), keys, "Unknown scalar kind!"},
    };
    for (case_t const& c : cases) {
        quorvex_error_t error = nullptr;
        EXPECT_EQ(quorvex_search_radius(c.index, c.query, c.kind, 5.0f, true, 2, c.keys, distances, &error), 0u);
        EXPECT_STREQ(error, c.message);
    }
}
