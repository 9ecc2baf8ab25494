/*
 * Tests the exact search that compares queries with a plain array of vectors, without building an
 * index. Seeded random vectors go through a helper that fills the result matrices with marker
 * values first, so the tests can tell written cells from untouched ones. They check ranking,
 * including NaN distances, equal answers for different thread counts, the layout and padding of
 * the matrices, and that refused or empty calls write nothing.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"

namespace {

// Rows follow one another without gaps: vector i starts at i * dimensions. Equal arguments give
// equal data, and tests pass different seeds to keep dataset and queries apart.
std::vector<float> random_vectors(std::size_t count, std::size_t dimensions, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> values(count * dimensions);
    for (float& value : values)
        value = uniform(generator);
    return values;
}

// Result r of query j is at j * wanted + r in both vectors. A null error means success.
struct answers_t {
    std::vector<quorvex_key_t> keys;
    std::vector<quorvex_distance_t> distances;
    quorvex_error_t error = nullptr;
};

/// Runs a flat exact search into dense row-major matrices of `wanted` columns, pre-filled
/// with a pattern so that untouched cells show.
answers_t exact_search(std::vector<float> const& dataset, std::vector<float> const& queries, std::size_t dimensions,
                 std::size_t wanted, std::size_t threads = 1, quorvex_metric_kind_t metric = quorvex_metric_l2sq_k) {
    std::size_t const dataset_count = dataset.size() / dimensions, queries_count = queries.size() / dimensions;
    // A squared distance can't be -5, and the tests that look for 777 use far fewer vectors than
    // that, so neither marker can pass for a result.
    answers_t answers{std::vector<quorvex_key_t>(queries_count * wanted, 777),
                      std::vector<quorvex_distance_t>(queries_count * wanted, -5.0f)};
    // Strides are in bytes: 4 for each float or distance and 8 for each key. With 4 dimensions and
    // 3 results wanted, vectors are 16 bytes apart, key rows 24 and distance rows 12.
    quorvex_exact_search(dataset.data(), dataset_count, dimensions * 4, queries.data(), queries_count, dimensions * 4,
                         quorvex_scalar_f32_k, dimensions, metric, wanted, threads, answers.keys.data(), 8 * wanted,
                         answers.distances.data(), 4 * wanted, &answers.error);
    return answers;
}

// NaN is unequal even to itself, so a given NaN can be recognized only by its bits. Copying the
// bytes is the well-defined way to read them.
std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

} // namespace

TEST(FlatExactSearch, KeysAreDatasetPositions) {
    std::vector<float> const dataset = random_vectors(20, 4, 1);
    // A copy of row 5, floats 20 to 23, so that row must come first with distance exactly 0.
    std::vector<float> const query(dataset.begin() + 5 * 4, dataset.begin() + 6 * 4);
    answers_t const answers = exact_search(dataset, query, 4, 3);
    EXPECT_EQ(answers.error, nullptr);
    EXPECT_EQ(answers.keys[0], 5u);
    EXPECT_EQ(answers.distances[0], 0.0f);
    EXPECT_LE(answers.distances[1], answers.distances[2]);
}

TEST(FlatExactSearch, NaNDistancesRankAfterEveryNumber) {
    // The vectors measuring NaN stand first, in the middle and last.
    std::size_t const dimensions = 3;
    std::vector<float> dataset = random_vectors(9, dimensions, 4);
    for (std::size_t position : {0, 4, 8})
        dataset[position * dimensions + 1] = std::nanf("");
    std::vector<float> const query = random_vectors(1, dimensions, 5);
    // Six of the nine vectors measure a number. Wanting 6 stops right at the border and 9 takes in
    // all three NaN rows.
    for (std::size_t wanted : {1, 3, 6, 9}) {
        answers_t const answers = exact_search(dataset, query, dimensions, wanted);
        ASSERT_EQ(answers.error, nullptr);
        for (std::size_t r = 0; r != wanted; ++r) {
            bool const numbered = r < 6;
            EXPECT_EQ(std::isnan(answers.distances[r]), !numbered) << "wanted " << wanted << " rank " << r;
            // The NaN rows 0, 4 and 8 are the multiples of 4 below 9, so the key tells which group
            // a result came from.
            EXPECT_EQ(answers.keys[r] % 4 == 0, !numbered) << "wanted " << wanted << " rank " << r;
            // Comparisons with NaN are false, so order is checked among the numbers alone.
            if (numbered && r != 0) {
                EXPECT_LE(answers.distances[r - 1], answers.distances[r]);
            }
        }
    }
}

TEST(FlatExactSearch, ThreadCountDoesNotChangeTheAnswer) {
    // Few queries over many vectors split the dataset between threads, many
    // queries split the queries.
    struct case_t {
        std::size_t vectors, queries;
    } const cases[] = {{100, 10}, {9000, 3}, {3000, 70}};
    for (case_t const& c : cases) {
        std::vector<float> const dataset = random_vectors(c.vectors, 8, 2), queries = random_vectors(c.queries, 8, 3);
        answers_t const one = exact_search(dataset, queries, 8, 7, 1);
        ASSERT_EQ(one.error, nullptr);
        // Zero threads is a valid request too and must give the answer of one thread.
        for (std::size_t threads : {0u, 2u, 7u}) {
            answers_t const many = exact_search(dataset, queries, 8, 7, threads);
            EXPECT_EQ(one.keys, many.keys) << c.vectors << " vectors, threads " << threads;
            // Bits are compared, so even a difference in rounding between ways of splitting the
            // work would show.
            EXPECT_EQ(std::memcmp(one.distances.data(), many.distances.data(), one.distances.size() * 4), 0);
        }
    }
}

TEST(FlatExactSearch, FillsDenseRowMajorMatrices) {
    std::vector<float> const dataset = random_vectors(30, 3, 4), queries = random_vectors(4, 3, 5);
    // Wanting as many results as there are vectors makes each row a full ordering of the dataset.
    answers_t const answers = exact_search(dataset, queries, 3, 30);
    for (std::size_t j = 0; j != 4; ++j) {
        std::vector<bool> seen(30, false);
        for (std::size_t r = 0; r != 30; ++r) {
            quorvex_key_t const key = answers.keys[j * 30 + r];
            // Must stop the test, since the key is used as a position in `seen` right after.
            ASSERT_LT(key, 30u);
            seen[key] = true;
            quorvex_error_t error = nullptr;
            // The batch search and the single distance call must agree exactly, not just closely.
            EXPECT_EQ(answers.distances[j * 30 + r], quorvex_distance(dataset.data() + key * 3, queries.data() + j * 3,
                                                                      quorvex_scalar_f32_k, 3, quorvex_metric_l2sq_k,
                                                                      &error));
            if (r) {
                EXPECT_LE(answers.distances[j * 30 + r - 1], answers.distances[j * 30 + r]);
            }
        }
        // Thirty cells holding thirty different keys leave no room for a duplicate.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 30);
    }
}

TEST(FlatExactSearch, WantedCountAboveDatasetIsClampedAndPadded) {
    std::vector<float> const dataset = random_vectors(3, 2, 6), queries = random_vectors(2, 2, 7);
    // Three vectors can't fill five columns, yet rows stay five cells apart: the second starts at
    // cell 5, not 3.
    answers_t const answers = exact_search(dataset, queries, 2, 5);
    EXPECT_EQ(answers.error, nullptr);
    for (std::size_t j = 0; j != 2; ++j) {
        for (std::size_t r = 0; r != 3; ++r)
            EXPECT_LT(answers.keys[j * 5 + r], 3u);
        for (std::size_t r = 3; r != 5; ++r) {
            // Key 0 is also a real dataset position, so it is the distance that marks a cell as
            // padding.
            EXPECT_EQ(answers.keys[j * 5 + r], 0u);
            EXPECT_EQ(bits_of(answers.distances[j * 5 + r]), 0x7FA00000u);
        }
    }
}

TEST(FlatExactSearch, NothingToDoWritesNothing) {
    std::vector<float> const dataset = random_vectors(3, 2, 8), none;
    // Just the first call has cells to inspect, 3 queries of 2 results. For the other two, with no
    // queries or no results wanted, the lack of an error is what counts.
    for (answers_t const& answers : {exact_search(none, dataset, 2, 2), exact_search(dataset, none, 2, 2), exact_search(dataset, dataset, 2, 0)}) {
        EXPECT_EQ(answers.error, nullptr);
        for (quorvex_key_t key : answers.keys)
            EXPECT_EQ(key, 777u);
    }
    // An empty dataset with queries still leaves the caller's cells as they were.
    answers_t const empty = exact_search(none, dataset, 2, 2);
    for (float distance : empty.distances)
        EXPECT_EQ(distance, -5.0f);
}

TEST(FlatExactSearch, RefusalsWriteNothing) {
    std::vector<float> const dataset = random_vectors(3, 2, 9);
    answers_t const unknown = exact_search(dataset, dataset, 2, 2, 1, quorvex_metric_unknown_k);
    EXPECT_STREQ(unknown.error, "Unknown metric kind!");
    for (quorvex_key_t key : unknown.keys)
        EXPECT_EQ(key, 777u);

    quorvex_error_t error = nullptr;
    quorvex_key_t keys[2];
    quorvex_distance_t distances[2];
    // A null dataset is refused when vectors are claimed to be in it; the second call does the
    // same with the key matrix.
    quorvex_exact_search(nullptr, 3, 8, dataset.data(), 1, 8, quorvex_scalar_f32_k, 2, quorvex_metric_l2sq_k, 2, 1,
                         keys, 16, distances, 8, &error);
    EXPECT_STREQ(error, "Null argument!");
    error = nullptr;
    quorvex_exact_search(dataset.data(), 3, 8, dataset.data(), 1, 8, quorvex_scalar_f32_k, 2, quorvex_metric_l2sq_k, 2,
                         1, nullptr, 16, distances, 8, &error);
    EXPECT_STREQ(error, "Null argument!");
}

// The product 2^80 wraps to 0 in a 64-bit size, so an unchecked multiplication would ask for an
// empty buffer. The refusal must come before any result is written, as there is room for just one
// key and one distance.
TEST(FlatExactSearch, UnrepresentableWorkingBufferIsOutOfMemory) {
    float const one = 1;
    quorvex_error_t error = nullptr;
    quorvex_key_t key = 777;
    quorvex_distance_t distance = -5;
    std::size_t const huge = std::size_t(1) << 40;
    // 2^40 queries of 2^40 results each: a count of cells no size can hold.
    quorvex_exact_search(&one, huge, 0, &one, huge, 0, quorvex_scalar_f32_k, 1, quorvex_metric_l2sq_k, huge, 1, &key, 0,
                         &distance, 0, &error);
    EXPECT_STREQ(error, "Out of memory, allocating a temporary buffer for batch results");
    EXPECT_EQ(key, 777u);
}
