/*
 * These tests cover listing the keys of an index. The call writes the smallest keys in ascending
 * order, up to the capacity of the caller's buffer, and returns how many distinct keys there are,
 * even when they do not all fit. A caller can thus learn the size with an empty buffer and then
 * ask again. The list must follow additions, removals, renames and a reload from disk.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"
#include "flat_test_index.hpp"

using flat_test::index_t;
using flat_test::random_vectors;
using flat_test::scratch_path;

TEST(FlatKeys, ListsTheLiveKeysAfterAddsRemovalsRenamesAndAReload) {
    std::size_t const dims = 4;
    index_t index(dims, 64);
    EXPECT_TRUE(index.keys().empty());
    std::vector<float> const data = random_vectors(10, dims, 3);
    // Added out of order, so the ascending list must come from sorting. One key is too large for
    // 32 bits and would show a truncation.
    quorvex_key_t const added[] = {50, 7, 900000000000ull, 3, 12, 8, 41, 19, 2, 60};
    for (std::size_t i = 0; i != 10; ++i)
        index.add(added[i], data.data() + i * dims);
    EXPECT_EQ(index.keys(), (std::vector<quorvex_key_t>{2, 3, 7, 8, 12, 19, 41, 50, 60, 900000000000ull}));

    index.remove(7);
    index.remove(900000000000ull);
    quorvex_error_t error = nullptr;
    EXPECT_EQ(quorvex_rename(index.handle, 3, 100, &error), 1u);
    EXPECT_EQ(quorvex_rename(index.handle, 60, 1, &error), 1u);
    ASSERT_EQ(error, nullptr);
    // Ten keys less the two removed leave eight. The renames move 3 to the far end as 100 and 60
    // to the front as 1, so the order must follow the new keys.
    std::vector<quorvex_key_t> const expected{1, 2, 8, 12, 19, 41, 50, 100};
    EXPECT_EQ(index.keys(), expected);

    std::string const path = scratch_path("keys");
    quorvex_save(index.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr);
    // No room is reserved, so the load has to provide it.
    index_t reopened(dims, 0);
    quorvex_load(reopened.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(reopened.keys(), expected);
    std::remove(path.c_str());
}

TEST(FlatKeys, SmallBufferGetsTheSmallestKeysAndTheFullCount) {
    index_t index(2, 64);
    float const vector[2] = {1, 2};
    for (quorvex_key_t key : {9u, 4u, 6u, 1u, 5u})
        index.add(key, vector);
    struct case_t {
        std::size_t capacity;
        std::vector<quorvex_key_t> written;
    };
    case_t const cases[] = {
        {0, {}}, {1, {1}}, {3, {1, 4, 5}}, {5, {1, 4, 5, 6, 9}}, {7, {1, 4, 5, 6, 9}},
    };
    for (case_t const& c : cases) {
        // The buffer is larger than any capacity passed, and 77 is none of the keys, so a write
        // past the capacity would show.
        std::vector<quorvex_key_t> buffer(8, 77);
        quorvex_error_t error = nullptr;
        // The result is 5 for every capacity: with 3, the keys 1, 4 and 5 are written, and with 7
        // two cells stay untouched.
        EXPECT_EQ(quorvex_keys(index.handle, buffer.data(), c.capacity, &error), 5u) << c.capacity;
        EXPECT_EQ(error, nullptr);
        EXPECT_TRUE(std::equal(c.written.begin(), c.written.end(), buffer.begin())) << c.capacity;
        EXPECT_TRUE(std::all_of(buffer.begin() + c.written.size(), buffer.end(),
                                [](quorvex_key_t key) { return key == 77; }))
            << "at most the capacity written, " << c.capacity;
    }
}

TEST(FlatKeys, NullArgumentsAndAnEmptyIndex) {
    index_t empty(3, 0);
    quorvex_key_t cell = 5;
    quorvex_error_t error = nullptr;
    // A null buffer is accepted as long as its capacity is zero; with a capacity of 4, below, it
    // is an error.
    EXPECT_EQ(quorvex_keys(empty.handle, nullptr, 0, &error), 0u);
    EXPECT_EQ(quorvex_keys(empty.handle, &cell, 1, &error), 0u);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(cell, 5u);

    EXPECT_EQ(quorvex_keys(empty.handle, nullptr, 4, &error), 0u);
    EXPECT_STREQ(error, "Null argument!");
    error = nullptr;
    EXPECT_EQ(quorvex_keys(nullptr, &cell, 1, &error), 0u);
    EXPECT_STREQ(error, "Null argument!");
    // The error pointer may itself be null, in which case the refusal shows only as a zero result.
    EXPECT_EQ(quorvex_keys(nullptr, nullptr, 0, nullptr), 0u);

    quorvex_index_t shell = quorvex_init(nullptr, nullptr);
    error = nullptr;
    // A shell without a graph counts as empty here and reports no error.
    EXPECT_EQ(quorvex_keys(shell, &cell, 1, &error), 0u);
    EXPECT_EQ(error, nullptr);
    quorvex_free(shell, nullptr);
}

TEST(FlatKeys, MultiIndexListsEachKeyOnce) {
    index_t index(2, 64, true);
    float const vector[2] = {3, 4};
    // Six additions under three distinct keys: 5 three times, 2 twice and 9 once.
    for (quorvex_key_t key : {5u, 2u, 5u, 5u, 9u, 2u})
        index.add(key, vector);
    EXPECT_EQ(index.keys(), (std::vector<quorvex_key_t>{2, 5, 9}));
    quorvex_key_t first = 0;
    // The full count is of distinct keys, 3 and not 6, although only one cell is written.
    EXPECT_EQ(quorvex_keys(index.handle, &first, 1, nullptr), 3u);
    EXPECT_EQ(first, 2u);
    // All three entries under 5 go at once, so the key leaves the list.
    index.remove(5);
    EXPECT_EQ(index.keys(), (std::vector<quorvex_key_t>{2, 9}));
}
