/*
 * Checks searches through the dense index: a key filter, queries in several scalar kinds and a
 * request for zero results. The tests fill a small index and compare what search, filtered_search
 * and keys_near return. A search result holds a reserved thread id while it lives, so the
 * reservation limits how many can be open together.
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

TEST(DenseSearch, FilterSeesOnlyLiveKeysAndLimitsTheResults) {
    index_t index = make_index(4);
    ASSERT_TRUE(index.try_reserve({200, 2, 2})); // two results are held at once
    std::vector<float> const values = random_vectors(150, 4, 2);
    for (std::size_t i = 0; i != 150; ++i)
        expect_added(index.add(i, values.data() + i * 4));
    index.remove(3);

    struct filter_state_t {
        std::set<std::uint64_t> seen;
        bool saw_removed = false;
    } state;
    // The lambda captures nothing, so unary plus can turn it into a plain function pointer; its
    // state travels through the void pointer instead.
    auto const only_even = [](std::uint64_t key, void* raw) {
        auto& s = *static_cast<filter_state_t*>(raw);
        s.seen.insert(key);
        s.saw_removed |= key == ~std::uint64_t(0);
        return int(key % 2 == 0);
    };
    // The query is the vector of the removed key 3, which leads the walk to the removed entry. The
    // filter must still not be asked about it.
    index_t::search_result_t even = index.filtered_search(values.data() + 3 * 4, 10, +only_even, &state);
    EXPECT_EQ(even.size(), 10u);
    for (std::size_t i = 0; i != even.size(); ++i)
        EXPECT_EQ(even.key(i) % 2, 0u);
    EXPECT_FALSE(state.saw_removed);

    auto const nothing = [](std::uint64_t, void*) { return 0; };
    EXPECT_EQ(index.filtered_search(values.data(), 10, +nothing, nullptr).size(), 0u);
}

TEST(DenseSearch, EveryQueryKindGivesTheSameAnswerForRepresentableValues) {
    // Small integers are exact in every float kind.
    index_t index = make_index(4);
    ASSERT_TRUE(index.try_reserve({100, 1, 1}));
    std::mt19937 generator(3);
    std::vector<float> values(60 * 4);
    // The remainder, 0 to 8, becomes -4 to 4. The cast to int comes before the subtraction because
    // the generator's type is unsigned and 0 - 4 would wrap.
    for (float& value : values)
        value = float(int(generator() % 9) - 4);
    for (std::size_t i = 0; i != 60; ++i)
        expect_added(index.add(i, values.data() + i * 4));
    float const query[4] = {1, -2, 3, 0};
    double const as_f64[4] = {1, -2, 3, 0};
    quorvex::f16_bits_t as_f16[4];
    quorvex::bf16_bits_t as_bf16[4];
    for (int d = 0; d != 4; ++d) {
        as_f16[d] = quorvex::f32_to_f16(query[d]);
        as_bf16[d] = quorvex::f32_to_bf16(query[d]);
    }
    // The f32 answer is the reference: the values convert without loss, so the other kinds must
    // give the same distances and order.
    std::vector<std::uint64_t> const expected = keys_near(index, query, 5);
    EXPECT_EQ(keys_near(index, as_f64, 5), expected);
    EXPECT_EQ(keys_near(index, as_f16, 5), expected);
    EXPECT_EQ(keys_near(index, as_bf16, 5), expected);
}

TEST(DenseSearch, ZeroKBorrowsAndReturnsAThreadId) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({10, 1, 1}));
    float const vector[2] = {1, 1};
    expect_added(index.add(1, vector));
    for (int i = 0; i != 3; ++i) // one thread id: each record must give it back
        EXPECT_EQ(index.search(vector, 0).size(), 0u);
    EXPECT_EQ(index.search(vector, 1).size(), 1u);
}
