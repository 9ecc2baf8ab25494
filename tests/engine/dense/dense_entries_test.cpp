/*
 * Checks that the dense index keeps keys and vectors paired while entries are added, fetched,
 * renamed and removed, in unique and in multi-key mode. The tests build a small index, reserve
 * room up front, and compare returned counts and messages with what size, count, contains, get and
 * search report afterwards. A refusal arrives as an error in the result, while an absent key is no
 * error and gives a changed count of 0.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/dense_test_index.hpp"
#include "engine/dense/index_dense.hpp"
#include "engine/graph/test_vector_store.hpp"

using namespace dense_test;

TEST(DenseKeys, DuplicateKeyIsRefusedInAUniqueIndex) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({64, 1, 1}));
    float const a[2] = {1, 2}, b[2] = {3, 4};
    expect_added(index.add(7, a));
    EXPECT_STREQ(index.add(7, b).error.release(), "Duplicate keys not allowed in high-level wrappers");
    // The refused vector b must not replace a: the size stays 1 and the stored vector still begins
    // with 1, not 3.
    EXPECT_EQ(index.size(), 1u);
    float out[2];
    ASSERT_EQ(index.get(7, out), 1u);
    EXPECT_EQ(out[0], 1.0f);
}

TEST(DenseKeys, MultiKeyAddGetRemove) {
    index_dense_config_t config;
    config.multi = true;
    index_t index = make_index(2, config, scalar_kind_t::f16_k);
    ASSERT_TRUE(index.try_reserve({64, 1, 1}));
    float const vectors[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    for (auto const& vector : vectors)
        expect_added(index.add(7, vector));
    float const other[2] = {9, 9};
    expect_added(index.add(8, other));
    EXPECT_EQ(index.count(7), 3u);
    float out[6] = {};
    // The limit of 2 is below the 3 stored vectors, so get fills four floats and leaves out[4] at
    // zero. Which two come back is not fixed, so their first components are compared as a set: 1,
    // 3 and 5 differ, hence two values mean two distinct vectors.
    ASSERT_EQ(index.get(7, out, 2), 2u);
    // Two vectors, one after the other, each of 4 x 2 bytes as binary32.
    std::set<float> firsts{out[0], out[2]};
    EXPECT_EQ(firsts.size(), 2u);
    EXPECT_EQ(out[4], 0.0f);
    quorvex::change_result_t removed = index.remove(7);
    EXPECT_EQ(removed.changed_count, 3u);
    EXPECT_EQ(index.count(7), 0u);
    EXPECT_EQ(index.size(), 1u);
}

TEST(DenseKeys, RemovedSlotIsReusedWithoutGrowingTheGraph) {
    index_t index = make_index(3);
    ASSERT_TRUE(index.try_reserve({64, 1, 1}));
    std::vector<float> const values = random_vectors(20, 3, 1);
    for (std::size_t i = 0; i != 20; ++i)
        expect_added(index.add(i, values.data() + i * 3));
    std::uint32_t slot_of_7 = 0;
    {
        // The query is the stored vector of key 7, so its own entry is nearest and reveals its
        // slot. The block ends the result's life, because a held result occupies the one reserved
        // thread id that later calls need.
        index_t::search_result_t before = index.search(values.data() + 7 * 3, 1);
        ASSERT_EQ(before.size(), 1u);
        slot_of_7 = before.slot(0);
    }

    EXPECT_EQ(index.remove(7).changed_count, 1u);
    EXPECT_EQ(index.size(), 19u);
    for (std::uint64_t key : keys_near(index, values.data() + 7 * 3, 5))
        EXPECT_NE(key, 7u);

    float const fresh[3] = {50, 50, 50};
    expect_added(index.add(99, fresh));
    EXPECT_EQ(index.size(), 20u);
    // The index counts live entries, 19 + 1, while the graph counts slots. Had the new entry not
    // taken the freed slot, the graph would hold 21.
    EXPECT_EQ(index.graph()->size(), 20u);
    index_t::search_result_t found = index.search(fresh, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.key(0), 99u);
    EXPECT_EQ(found.slot(0), slot_of_7);
}

TEST(DenseKeys, RemovingAnAbsentKeyChangesNothing) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({64, 1, 1}));
    quorvex::change_result_t result = index.remove(5);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.changed_count, 0u);
}

TEST(DenseKeys, RenameRules) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({64, 1, 1}));
    float const a[2] = {1, 0}, b[2] = {0, 1};
    expect_added(index.add(1, a));
    expect_added(index.add(2, b));
    EXPECT_STREQ(index.rename(1, 2).error.release(), "Renaming impossible, the key is already in use");
    EXPECT_TRUE(index.contains(1));
    EXPECT_TRUE(index.contains(2));
    quorvex::change_result_t missing = index.rename(5, 3);
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.changed_count, 0u);
    EXPECT_EQ(index.rename(1, 3).changed_count, 1u);
    EXPECT_FALSE(index.contains(1));
    EXPECT_EQ(keys_near(index, a, 1), (std::vector<std::uint64_t>{3}));
}

TEST(DenseKeys, RenameInAMultiIndexMergesAndToItselfEnds) {
    index_dense_config_t config;
    config.multi = true;
    index_t index = make_index(2, config);
    ASSERT_TRUE(index.try_reserve({64, 1, 1}));
    float const a[2] = {1, 0}, b[2] = {0, 1};
    expect_added(index.add(1, a));
    expect_added(index.add(1, b));
    expect_added(index.add(2, a));
    // Source and target match the same two entries before and after the change; the call must
    // still end and count each once.
    EXPECT_EQ(index.rename(1, 1).changed_count, 2u);
    EXPECT_EQ(index.count(1), 2u);
    // Two entries join the one already under key 2, so 2 + 1 = 3. Vector a is then stored twice,
    // as merging drops no duplicates.
    EXPECT_EQ(index.rename(1, 2).changed_count, 2u);
    EXPECT_EQ(index.count(2), 3u);
    EXPECT_EQ(index.count(1), 0u);
}

TEST(DenseKeys, RemovedKeyIsRefusedToStoreAndAbsentToLookups) {
    // All 64 bits set, the largest key. Removed entries are marked with it, so a live entry stored
    // under it could not be told apart from them.
    std::uint64_t const reserved = ~std::uint64_t(0);
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({10, 1, 1}));
    float const vector[2] = {1, 1};
    quorvex::add_result_t refused = index.add(reserved, vector);
    EXPECT_STREQ(refused.error.release(), "Key is reserved for removed entries");
    EXPECT_EQ(index.size(), 0u);

    expect_added(index.add(7, vector));
    quorvex::change_result_t renamed = index.rename(7, reserved);
    EXPECT_STREQ(renamed.error.release(), "Key is reserved for removed entries");
    EXPECT_EQ(renamed.changed_count, 0u);
    EXPECT_TRUE(index.contains(7));

    float copy[2] = {0, 0};
    EXPECT_FALSE(index.contains(reserved));
    EXPECT_EQ(index.count(reserved), 0u);
    EXPECT_EQ(index.get(reserved, copy), 0u);
    EXPECT_EQ(index.remove(reserved).changed_count, 0u);
    EXPECT_EQ(index.rename(reserved, 8).changed_count, 0u);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(keys_near(index, vector, 2), std::vector<std::uint64_t>{7});
}
