/*
 * Holds batch search to the answers of single searches, down to the bits of the distances. Two
 * helpers run the same queries, one call per query or one call for the lot, and each returns its
 * keys, distances and counts in a struct that can be compared whole. A second test checks that
 * refused calls and an empty batch leave the output buffers as they were.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "flat_test_index.hpp"

namespace {

/// The cells and counts of a set of queries, for comparison bit by bit.
struct answers_t {
    std::vector<quorvex_key_t> keys;
    // Distances are kept as raw bits so that the comparison tells 0.0 from -0.0 and lets equal NaN
    // patterns match, which float equality would not do.
    std::vector<std::uint32_t> distance_bits;
    std::vector<std::size_t> found;

    // Both ways of searching start from the same fill values, so a cell that only one of them
    // overwrites with something else makes the answers differ.
    answers_t(std::size_t queries, std::size_t k)
        : keys(queries * k, 7), distance_bits(queries * k, 7), found(queries, 99) {}

    float* distances() { return reinterpret_cast<float*>(distance_bits.data()); }
    bool operator==(answers_t const& other) const {
        return keys == other.keys && distance_bits == other.distance_bits && found == other.found;
    }
};

answers_t one_at_a_time(flat_test::index_t const& index, std::vector<double> const& queries, std::size_t k) {
    std::size_t const count = queries.size() / index.dimensions;
    answers_t answers(count, k);
    // Query q reads its own row and writes its own k cells: with 12 dimensions and k of 10, query
    // 2 starts at value 24 and at cell 20.
    for (std::size_t q = 0; q != count; ++q) {
        quorvex_error_t error = nullptr;
        answers.found[q] = quorvex_search(index.handle, queries.data() + q * index.dimensions, quorvex_scalar_f64_k,
                                          k, answers.keys.data() + q * k, answers.distances() + q * k, &error);
        EXPECT_EQ(error, nullptr);
    }
    return answers;
}

answers_t in_one_batch(flat_test::index_t const& index, std::vector<double> const& queries, std::size_t k,
                       std::size_t threads) {
    std::size_t const count = queries.size() / index.dimensions;
    answers_t answers(count, k);
    quorvex_error_t error = nullptr;
    // The stride between queries is given in bytes, 96 for 12 doubles, not in components.
    quorvex_search_batch(index.handle, queries.data(), count, index.dimensions * sizeof(double), quorvex_scalar_f64_k,
                         k, threads, answers.keys.data(), answers.distances(), answers.found.data(), &error);
    EXPECT_EQ(error, nullptr) << error;
    return answers;
}

} // namespace

TEST(FlatSearchBatch, AnswersAsOneQueryAtATimeOnAnyThreadCount) {
    // A graph of several levels with removed entries, and a small index that
    // holds fewer entries than asked for, whose missing cells are filled.
    struct case_t {
        std::size_t entries, removed_every, k;
    };
    for (case_t const& shape : {case_t{2000, 7, 10}, case_t{5, 0, 8}}) {
        std::size_t const dimensions = 12;
        flat_test::index_t index(dimensions, shape.entries);
        quorvex_change_threads_search(index.handle, 4, nullptr);
        std::vector<float> const vectors = flat_test::random_vectors(shape.entries, dimensions, 17);
        for (std::size_t i = 0; i != shape.entries; ++i)
            index.add(i + 1, vectors.data() + i * dimensions);
        // A step of 0 means no removals, and testing it first also keeps the loop from running
        // forever. With 2000 entries and a step of 7, keys 1, 8, 15 up to 1996 go, 286 in all.
        for (std::size_t i = 0; shape.removed_every && i < shape.entries; i += shape.removed_every)
            index.remove(i + 1);
        // 61 queries do not divide evenly among 3 or 8 threads. Widening them to double is exact,
        // so no value changes.
        std::vector<float> const drawn = flat_test::random_vectors(61, dimensions, 23);
        std::vector<double> const queries(drawn.begin(), drawn.end());

        answers_t const expected = one_at_a_time(index, queries, shape.k);
        for (std::size_t threads : {1, 3, 8, 0})
            EXPECT_TRUE(in_one_batch(index, queries, shape.k, threads) == expected)
                << shape.entries << " entries, " << threads << " threads";
    }
}

TEST(FlatSearchBatch, RefusalsWriteNothingAndAnEmptyBatchReadsNothing) {
    flat_test::index_t index(4, 8);
    float const vector[4] = {1, 2, 3, 4};
    // With one entry stored under key 1, a search that ran by mistake would overwrite the 5 in the
    // first key cell.
    index.add(1, vector);
    quorvex_key_t keys[2] = {5, 5};
    float distances[2] = {5, 5};
    std::size_t found[1] = {5};
    struct case_t {
        void const* queries;
        std::size_t queries_count;
        quorvex_scalar_kind_t kind;
        quorvex_key_t* keys;
        char const* message;
    };
    // The last row has null queries and null keys but a count of 0, and must succeed.
    for (case_t const& refused : {case_t{vector, 1, static_cast<quorvex_scalar_kind_t>(42), keys, "Unknown scalar kind!"},
                                  case_t{nullptr, 1, quorvex_scalar_f32_k, keys, "Null argument!"},
                                  case_t{vector, 1, quorvex_scalar_f32_k, nullptr, "Null argument!"},
                                  case_t{nullptr, 0, quorvex_scalar_f32_k, nullptr, nullptr}}) {
        quorvex_error_t error = nullptr;
        quorvex_search_batch(index.handle, refused.queries, refused.queries_count, sizeof vector, refused.kind, 2, 2,
                             refused.keys, distances, found, &error);
        if (refused.message)
            EXPECT_STREQ(error, refused.message);
        else
            EXPECT_EQ(error, nullptr);
        EXPECT_EQ(keys[0], 5u);
        EXPECT_EQ(distances[0], 5.0f);
        EXPECT_EQ(found[0], 5u);
    }
}
