/*
 * Compares exact searches with answers worked out a slower or simpler way and expects the
 * distances to agree to the last bit. Radius results arrive as key and distance arrays made by the
 * library, with a table of row starts; rows_of turns them into one row per query and frees them,
 * so that they compare as plain vectors. For stored vectors, a fixture removes part of an index
 * and keeps a copy of what is left as the reference dataset. Further tests cover empty results,
 * cells without an entry and refused arguments.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "flat_test_index.hpp"

// Exact searches that keep only the vectors within a radius, and exact
// searches over an index's own stored vectors, against the serial definition
// (quorvex_distance of every pair, the dataset vector first).

namespace {

using flat_test::random_vectors;

struct hit_t {
    quorvex_key_t key;
    quorvex_distance_t distance;
    // Distances are compared by their bytes, so 0 and -0 count as different and results must match
    // exactly, not nearly.
    bool operator==(hit_t const& other) const {
        return key == other.key && std::memcmp(&distance, &other.distance, sizeof distance) == 0;
    }
};

using answer_t = std::vector<std::vector<hit_t>>;

/// The library's arrays of a radius search, one row per query.
answer_t rows_of(std::vector<std::size_t> const& starts, quorvex_key_t* keys, quorvex_distance_t* distances) {
    // starts holds one entry more than there are queries, and row j runs from starts[j] up to, not
    // including, starts[j + 1]. With starts {0, 2, 2} the first query has two hits and the second
    // none.
    answer_t rows(starts.size() - 1);
    for (std::size_t j = 0; j + 1 < starts.size(); ++j)
        for (std::size_t i = starts[j]; i != starts[j + 1]; ++i)
            rows[j].push_back({keys[i], distances[i]});
    // The library allocated both arrays and handed them over, so they go back to it here, and the
    // caller's pointers are dead after this call. When nothing was found both are null and the
    // loops above read neither.
    quorvex_free_buffer(keys, nullptr);
    quorvex_free_buffer(distances, nullptr);
    return rows;
}

// Runs the radius search over tightly packed f32 vectors and returns one row per query. On error
// the answer has no rows at all, which tells it apart from a search that found nothing.
answer_t radius_search(std::vector<float> const& dataset, std::vector<float> const& queries, std::size_t dimensions,
                       float radius, quorvex_metric_kind_t metric, std::size_t threads, quorvex_error_t& error) {
    std::size_t const count = dataset.size() / dimensions, queries_count = queries.size() / dimensions;
    // The filler 99 keeps an unwritten start from passing for a valid 0.
    std::vector<std::size_t> starts(queries_count + 1, 99);
    quorvex_key_t* keys = nullptr;
    quorvex_distance_t* distances = nullptr;
    quorvex_exact_search_radius(dataset.data(), count, 4 * dimensions, queries.data(), queries_count, 4 * dimensions,
                                quorvex_scalar_f32_k, dimensions, metric, radius, threads, starts.data(), &keys,
                                &distances, &error);
    if (error)
        return {};
    return rows_of(starts, keys, distances);
}

/// Every dataset vector within `radius` by the serial definition, nearest
/// first, then by position.
answer_t serial_radius(std::vector<float> const& dataset, std::vector<float> const& queries, std::size_t dimensions,
                       float radius, quorvex_metric_kind_t metric) {
    answer_t rows(queries.size() / dimensions);
    for (std::size_t j = 0; j != rows.size(); ++j) {
        for (std::size_t i = 0; i != dataset.size() / dimensions; ++i) {
            float const d = quorvex_distance(dataset.data() + i * dimensions, queries.data() + j * dimensions,
                                             quorvex_scalar_f32_k, dimensions, metric, nullptr);
            // The radius itself is included. A NaN distance or a NaN radius makes the comparison
            // false, so such a pair is dropped.
            if (d <= radius)
                rows[j].push_back({i, d});
        }
        // Equal distances are ordered by position, which leaves just one right order and lets
        // whole rows be compared.
        std::sort(rows[j].begin(), rows[j].end(), [](hit_t const& a, hit_t const& b) {
            return a.distance < b.distance || (a.distance == b.distance && a.key < b.key);
        });
    }
    return rows;
}

} // namespace

TEST(FlatExactRadius, KeepsEveryVectorWithinTheRadiusForEveryMetricAndThreadCount) {
    struct case_t {
        quorvex_metric_kind_t metric;
        // Distances can be negative under inner product: they are 1 minus the dot product, so a
        // radius of -3 keeps pairs whose dot product is 4 or more.
        float radius;
    };
    // Radii that keep a few percent of the vectors; 12 queries let the
    // dataset be split between threads, 200 split the queries.
    case_t const cases[] = {
        {quorvex_metric_l2sq_k, 18.0f}, {quorvex_metric_cos_k, 0.55f}, {quorvex_metric_ip_k, -3.0f}};
    std::size_t const dimensions = 13;
    std::vector<float> const dataset = random_vectors(5000, dimensions, 3);
    for (std::size_t queries_count : {12u, 200u}) {
        std::vector<float> const queries = random_vectors(queries_count, dimensions, 4);
        for (case_t const& tried : cases) {
            answer_t const expected = serial_radius(dataset, queries, dimensions, tried.radius, tried.metric);
            std::size_t kept = 0;
            for (auto const& row : expected)
                kept += row.size();
            // Guards against an empty test: with more hits than queries, equal answers mean
            // something.
            EXPECT_GT(kept, queries_count) << tried.metric;
            // The thread count may change how the work is split but not the result, the order of
            // hits included.
            for (std::size_t threads : {1u, 3u, 8u}) {
                quorvex_error_t error = nullptr;
                answer_t const found = radius_search(dataset, queries, dimensions, tried.radius, tried.metric,
                                                     threads, error);
                EXPECT_EQ(error, nullptr);
                EXPECT_EQ(found, expected) << "metric " << tried.metric << ", " << threads << " threads";
            }
        }
    }
}

TEST(FlatExactRadius, EdgesAndErrors) {
    std::size_t const dimensions = 4;
    std::vector<float> const dataset = random_vectors(50, dimensions, 5);
    // The queries are the first two dataset vectors, so each has a hit at distance 0 under its own
    // position.
    std::vector<float> const queries(dataset.begin(), dataset.begin() + 2 * dimensions);
    quorvex_error_t error = nullptr;
    // Radius 0 keeps the query's own copy; a NaN radius, or a negative one under l2sq, keeps nothing.
    answer_t const own = radius_search(dataset, queries, dimensions, 0.0f, quorvex_metric_l2sq_k, 1, error);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0], (std::vector<hit_t>{{0, 0.0f}}));
    EXPECT_EQ(own[1], (std::vector<hit_t>{{1, 0.0f}}));
    for (float radius : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        answer_t const none = radius_search(dataset, queries, dimensions, radius, quorvex_metric_l2sq_k, 2, error);
        EXPECT_EQ(error, nullptr);
        // Two empty rows, one per query, which differs from the rowless answer that radius_search
        // gives on error.
        EXPECT_EQ(none, answer_t(2));
    }

    // Nothing found: both arrays are NULL and every start is 0.
    std::vector<std::size_t> starts(3, 7);
    // Both pointers start as some non-null address, so finding null afterwards proves that the
    // call wrote it. They are not read through.
    quorvex_key_t* keys = reinterpret_cast<quorvex_key_t*>(&starts);
    quorvex_distance_t* distances = reinterpret_cast<quorvex_distance_t*>(&starts);
    quorvex_exact_search_radius(dataset.data(), 0, 16, queries.data(), 2, 16, quorvex_scalar_f32_k, dimensions,
                                quorvex_metric_l2sq_k, 1.0f, 1, starts.data(), &keys, &distances, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(distances, nullptr);
    EXPECT_EQ(starts, (std::vector<std::size_t>{0, 0, 0}));

    // Refusals write nothing.
    std::vector<std::size_t> const untouched(3, 5);
    struct refusal_t {
        quorvex_metric_kind_t metric;
        quorvex_scalar_kind_t scalar;
        bool null_starts;
        char const* message;
    };
    // Kind 12 lies one past the last metric, and l2sq has no routine for packed bits; both get the
    // same message.
    refusal_t const refusals[] = {{quorvex_metric_kind_t(12), quorvex_scalar_f32_k, false, "Unknown metric kind!"},
                                  {quorvex_metric_l2sq_k, quorvex_scalar_b1_k, false, "Unknown metric kind!"},
                                  {quorvex_metric_l2sq_k, quorvex_scalar_f32_k, true, "Null argument!"}};
    for (refusal_t const& refusal : refusals) {
        std::vector<std::size_t> kept = untouched;
        quorvex_key_t* no_keys = nullptr;
        quorvex_distance_t* no_distances = nullptr;
        quorvex_error_t refused = nullptr;
        quorvex_exact_search_radius(dataset.data(), 50, 16, queries.data(), 2, 16, refusal.scalar, dimensions,
                                    refusal.metric, 1.0f, 1, refusal.null_starts ? nullptr : kept.data(), &no_keys,
                                    &no_distances, &refused);
        EXPECT_STREQ(refused, refusal.message);
        // The filler 5 must survive in every start. In the null row the vector is not passed at
        // all, so there this holds by itself.
        EXPECT_EQ(kept, untouched);
        EXPECT_EQ(no_keys, nullptr);
    }
}

namespace {

/// An index of `count` random vectors under keys 100, 101, ..., with every
/// seventh removed, and the live ones copied out with their keys.
struct stored_fixture_t {
    flat_test::index_t index;
    std::vector<float> live;
    std::vector<quorvex_key_t> live_keys;

    // Positions 0, 7, 14 and so on are removed, so 3000 vectors leave 2571. live and live_keys run
    // in step: vector 8 has key 108 and, with 0 and 7 gone, is the seventh in both.
    stored_fixture_t(std::size_t count, std::size_t dimensions, quorvex_metric_kind_t metric)
        : index(dimensions, count, false, metric) {
        std::vector<float> const vectors = random_vectors(count, dimensions, 7);
        for (std::size_t i = 0; i != count; ++i)
            index.add(100 + i, vectors.data() + i * dimensions);
        for (std::size_t i = 0; i < count; i += 7)
            index.remove(100 + i);
        // This condition must match the removal loop above, or the reference would hold other
        // vectors than the index.
        for (std::size_t i = 0; i != count; ++i)
            if (i % 7 != 0) {
                live.insert(live.end(), vectors.begin() + i * dimensions, vectors.begin() + (i + 1) * dimensions);
                live_keys.push_back(100 + i);
            }
    }
};

} // namespace

TEST(FlatExactSearchStored, EqualsAnExactSearchOfTheLiveVectorsWithTheirKeys) {
    std::size_t const dimensions = 9;
    for (quorvex_metric_kind_t metric : {quorvex_metric_l2sq_k, quorvex_metric_cos_k}) {
        stored_fixture_t fixture(3000, dimensions, metric);
        std::vector<double> const queries = [&] {
            std::vector<float> const drawn = random_vectors(40, dimensions, 8);
            return std::vector<double>(drawn.begin(), drawn.end());
        }();
        // The doubles came from floats, so narrowing them gives back the same values and both
        // searches see equal queries.
        std::vector<float> const narrow(queries.begin(), queries.end());
        std::size_t const wanted = 6, count = fixture.live_keys.size();
        std::vector<quorvex_key_t> expected_keys(40 * wanted);
        std::vector<quorvex_distance_t> expected_distances(40 * wanted);
        quorvex_error_t error = nullptr;
        // The reference runs on one thread over the live copies and answers with positions; the
        // loop below swaps each position for its key. live_keys is ascending, so ordering ties by
        // position or by key comes to the same.
        quorvex_exact_search(fixture.live.data(), count, 4 * dimensions, narrow.data(), 40, 4 * dimensions,
                             quorvex_scalar_f32_k, dimensions, metric, wanted, 1, expected_keys.data(), 8 * wanted,
                             expected_distances.data(), 4 * wanted, &error);
        ASSERT_EQ(error, nullptr);
        for (quorvex_key_t& key : expected_keys)
            key = fixture.live_keys[key];
        for (std::size_t threads : {1u, 4u}) {
            std::vector<quorvex_key_t> keys(40 * wanted, 5);
            std::vector<quorvex_distance_t> distances(40 * wanted, -1);
            // Queries given as f64 are converted to the stored f32 first.
            EXPECT_EQ(quorvex_exact_search_stored(fixture.index.handle, queries.data(), 40, 8 * dimensions,
                                                  quorvex_scalar_f64_k, wanted, threads, keys.data(), 8 * wanted,
                                                  distances.data(), 4 * wanted, &error),
                      wanted);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(keys, expected_keys) << threads;
            EXPECT_EQ(0, std::memcmp(distances.data(), expected_distances.data(), 4 * distances.size())) << threads;
        }
    }
}

TEST(FlatExactSearchStored, FillsCellsPastTheEntriesAndRefusesWhatItCannotDo) {
    flat_test::index_t index(2, 10);
    float const a[] = {0, 0}, b[] = {3, 4};
    index.add(1, a);
    index.add(2, b);
    quorvex_key_t keys[4];
    quorvex_distance_t distances[4];
    quorvex_error_t error = nullptr;
    // Four neighbours are asked for and two exist, so the call returns 2. From (3, 4), key 2 is at
    // distance 0 and key 1 at 9 + 16 = 25.
    EXPECT_EQ(quorvex_exact_search_stored(index.handle, b, 1, 8, quorvex_scalar_f32_k, 4, 1, keys, 32, distances, 16,
                                          &error),
              2u);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(keys[0], 2u);
    EXPECT_EQ(keys[1], 1u);
    EXPECT_EQ(distances[1], 25.0f);
    std::uint32_t bits;
    // 0x7FA00000 is a NaN, which equals nothing, itself included, so the cell is checked by its
    // bits.
    std::memcpy(&bits, &distances[3], 4);
    EXPECT_EQ(keys[3], 0u);
    EXPECT_EQ(bits, 0x7FA00000u);

    quorvex_init_options_t options;
    // The metric kind stays 0, which is the unknown kind and makes an index without a metric.
    std::memset(&options, 0, sizeof options);
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = 2;
    quorvex_index_t metric_less = quorvex_init(&options, &error);
    ASSERT_EQ(error, nullptr);
    quorvex_index_t shell = quorvex_init(nullptr, &error);
    struct refusal_t {
        quorvex_index_t index;
        quorvex_scalar_kind_t kind;
        void const* query;
        char const* message;
    };
    refusal_t const refusals[] = {{index.handle, quorvex_scalar_kind_t(7), b, "Unknown scalar kind!"},
                                  {index.handle, quorvex_scalar_f32_k, nullptr, "Null argument!"},
                                  {nullptr, quorvex_scalar_f32_k, b, "Null argument!"},
                                  {metric_less, quorvex_scalar_f32_k, b, "Index has no metric!"}};
    for (refusal_t const& refusal : refusals) {
        // Refused searches return 0 and leave the key cells alone, unlike a search that merely
        // finds too few.
        quorvex_key_t kept[2] = {77, 77};
        quorvex_error_t refused = nullptr;
        EXPECT_EQ(quorvex_exact_search_stored(refusal.index, refusal.query, 1, 8, refusal.kind, 2, 1, kept, 16,
                                              distances, 8, &refused),
                  0u);
        EXPECT_STREQ(refused, refusal.message);
        EXPECT_EQ(kept[0], 77u);
    }
    // A shell has nothing to find and says nothing.
    quorvex_key_t kept[2] = {77, 77};
    EXPECT_EQ(quorvex_exact_search_stored(shell, b, 1, 8, quorvex_scalar_f32_k, 2, 1, kept, 16, distances, 8, &error),
              0u);
    EXPECT_EQ(error, nullptr);
    quorvex_free(metric_less, nullptr);
    quorvex_free(shell, nullptr);
}

TEST(FlatExactSearchStored, RadiusAnswersAreThoseOfTheExactRangeSearchOfEachQuery) {
    std::size_t const dimensions = 6;
    stored_fixture_t fixture(2500, dimensions, quorvex_metric_l2sq_k);
    std::vector<float> const queries = random_vectors(30, dimensions, 9);
    float const radius = 4.0f;
    answer_t expected(30);
    for (std::size_t j = 0; j != 30; ++j) {
        quorvex_error_t error = nullptr;
        // First of two calls: with room for 0 hits and null arrays it only reports how many there
        // are, and the second call fills arrays of just that size.
        std::size_t const found =
            quorvex_search_radius(fixture.index.handle, queries.data() + j * dimensions, quorvex_scalar_f32_k, radius,
                                  true, 0, nullptr, nullptr, &error);
        std::vector<quorvex_key_t> keys(found);
        std::vector<quorvex_distance_t> distances(found);
        quorvex_search_radius(fixture.index.handle, queries.data() + j * dimensions, quorvex_scalar_f32_k, radius, true,
                              found, keys.data(), distances.data(), &error);
        ASSERT_EQ(error, nullptr);
        for (std::size_t i = 0; i != found; ++i)
            expected[j].push_back({keys[i], distances[i]});
    }
    for (std::size_t threads : {1u, 5u}) {
        // One start per query and one closing entry, 31 for 30 queries.
        std::vector<std::size_t> starts(31);
        quorvex_key_t* keys = nullptr;
        quorvex_distance_t* distances = nullptr;
        quorvex_error_t error = nullptr;
        quorvex_exact_search_radius_stored(fixture.index.handle, queries.data(), 30, 4 * dimensions,
                                           quorvex_scalar_f32_k, radius, threads, starts.data(), &keys, &distances,
                                           &error);
        ASSERT_EQ(error, nullptr);
        EXPECT_EQ(rows_of(starts, keys, distances), expected) << threads;
    }
    quorvex_error_t error = nullptr;
    std::vector<std::size_t> starts(31, 3);
    quorvex_key_t* keys = nullptr;
    // The distances argument is null, and the filler 3 shows that the starts were not written
    // before the refusal.
    quorvex_exact_search_radius_stored(fixture.index.handle, queries.data(), 30, 4 * dimensions, quorvex_scalar_f32_k,
                                       radius, 1, starts.data(), &keys, nullptr, &error);
    EXPECT_STREQ(error, "Null argument!");
    EXPECT_EQ(starts[1], 3u);
}
