#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/index_dense.hpp"
#include "engine/graph/test_vector_store.hpp"
#include "random_vectors.hpp"

namespace quorvex = ostra::quorvex;
using quorvex::graph_config_t;
using quorvex::index_dense_config_t;
using quorvex::metric_kind_t;
using quorvex::metric_punned_t;
using quorvex::scalar_kind_t;
using index_t = quorvex::index_dense_gt<>;
using test_support::random_vectors;

namespace {

index_t make_index(std::size_t dimensions, index_dense_config_t config = {},
                   scalar_kind_t kind = scalar_kind_t::f32_k, metric_kind_t metric = metric_kind_t::l2sq_k) {
    index_t::state_result_t made = index_t::make(metric_punned_t::builtin(dimensions, metric, kind), config);
    EXPECT_FALSE(made.error) << made.error.release();
    return std::move(made.index);
}

/// Keys of a search's results, in rank order.
template <typename scalar_at> std::vector<std::uint64_t> keys_near(index_t const& index, scalar_at const* query, std::size_t k) {
    index_t::search_result_t result = index.search(query, k);
    EXPECT_FALSE(result.error);
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i != result.size(); ++i)
        keys.push_back(result.key(i));
    return keys;
}

void expect_added(quorvex::add_result_t result) {
    EXPECT_FALSE(result.error) << result.error.release();
}

} // namespace

TEST(DenseMake, DefaultsAndConfigurationMessages) {
    metric_punned_t const metric = metric_punned_t::builtin(4, metric_kind_t::cos_k, scalar_kind_t::f32_k);
    struct case_t {
        std::size_t connectivity, base_connectivity;
        std::size_t expected_connectivity, expected_base;
        char const* message;
    };
    case_t const cases[] = {
        {0, 0, 16, 32, nullptr},
        {8, 0, 8, 16, nullptr},
        {0, 10, 0, 0, "Base layer should be at least as connected as the rest of the graph"},
        {1, 50, 0, 0, "Connectivity must be at least 2, otherwise the index degenerates into ropes"},
    };
    for (case_t const& c : cases) {
        index_dense_config_t config;
        config.connectivity = c.connectivity;
        config.base_connectivity = c.base_connectivity;
        index_t::state_result_t made = index_t::make(metric, config);
        if (c.message) {
            EXPECT_STREQ(made.error.release(), c.message);
            EXPECT_EQ(made.index.graph(), nullptr);
        } else {
            ASSERT_FALSE(made.error);
            EXPECT_EQ(made.index.config().connectivity, c.expected_connectivity);
            EXPECT_EQ(made.index.config().base_connectivity, c.expected_base);
            EXPECT_EQ(made.index.config().expansion_add, 128u);
            EXPECT_EQ(made.index.config().expansion_search, 64u);
        }
    }
    index_t::state_result_t unusable =
        index_t::make(metric_punned_t::builtin(4, metric_kind_t::haversine_k, scalar_kind_t::i8_k), {});
    EXPECT_STREQ(unusable.error.release(), "Metric won't be initialized!");
}

TEST(DenseMake, IndexWithoutMetricIsEmptyAndRefusesAdditions) {
    index_t::state_result_t made = index_t::make(metric_punned_t{}, {});
    ASSERT_FALSE(made.error);
    index_t& index = made.index;
    EXPECT_TRUE(index.try_reserve({10, 1, 1}));
    float const vector[2] = {1, 2};
    EXPECT_STREQ(index.add(1, vector).error.release(), "Index has no metric!");
    EXPECT_EQ(index.size(), 0u);
    index_t::search_result_t searched = index.search(vector, 3);
    EXPECT_STREQ(searched.error.release(), "Index has no metric!");
    EXPECT_EQ(searched.size(), 0u);
    index_t::search_result_t filtered = index.filtered_search(
        vector, 3, [](std::uint64_t, void*) { return 1; }, nullptr);
    EXPECT_STREQ(filtered.error.release(), "Index has no metric!");

    index_t shell;
    EXPECT_EQ(shell.size(), 0u);
    EXPECT_EQ(shell.capacity(), 0u);
    EXPECT_STREQ(shell.add(1, vector).error.release(), "Index has no graph!");
    EXPECT_EQ(shell.search(vector, 3).size(), 0u);
    EXPECT_EQ(shell.remove(1).changed_count, 0u);
}

TEST(DenseReserve, CapacityFollowsTheKeyTable) {
    index_t index = make_index(4);
    ASSERT_TRUE(index.try_reserve({1024, 1, 1}));
    EXPECT_EQ(index.capacity(), 2048u);
    ASSERT_TRUE(index.try_reserve({1000, 1, 1}));
    EXPECT_EQ(index.capacity(), 2048u);
    index_t small = make_index(4);
    ASSERT_TRUE(small.try_reserve({1, 1, 1}));
    EXPECT_EQ(small.capacity(), 64u);
}

TEST(DenseReserve, ThreadIdsFollowTheLargerCount) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({64, 2, 5}));
    float const vector[2] = {0, 0};
    for (std::size_t thread = 0; thread != 5; ++thread)
        expect_added(index.add(thread, vector, thread));
    EXPECT_STREQ(index.add(9, vector, 5).error.release(), "Thread id out of range!");
}

TEST(DenseReserve, UnreservedIndexHasNoThreadIds) {
    index_t index = make_index(2);
    float const vector[2] = {0, 0};
    EXPECT_STREQ(index.add(1, vector).error.release(), "No thread ids: reserve the index first!");
}

TEST(DenseKeys, DuplicateKeyIsRefusedInAUniqueIndex) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({64, 1, 1}));
    float const a[2] = {1, 2}, b[2] = {3, 4};
    expect_added(index.add(7, a));
    EXPECT_STREQ(index.add(7, b).error.release(), "Duplicate keys not allowed in high-level wrappers");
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
    EXPECT_EQ(index.rename(1, 1).changed_count, 2u);
    EXPECT_EQ(index.count(1), 2u);
    EXPECT_EQ(index.rename(1, 2).changed_count, 2u);
    EXPECT_EQ(index.count(2), 3u);
    EXPECT_EQ(index.count(1), 0u);
}

TEST(DenseKeys, ClearKeepsCapacityAndAcceptsAddsAtOnce) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({100, 1, 1}));
    float const vector[2] = {1, 1};
    for (std::uint64_t key = 0; key != 10; ++key)
        expect_added(index.add(key, vector));
    std::size_t const capacity = index.capacity();
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.capacity(), capacity);
    for (std::uint64_t key = 0; key != 10; ++key)
        EXPECT_FALSE(index.contains(key));
    expect_added(index.add(3, vector));
    EXPECT_EQ(keys_near(index, vector, 5), (std::vector<std::uint64_t>{3}));
}

TEST(DenseKeys, ResetEmptiesButKeepsConfigurationAndMetric) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({100, 2, 2}));
    float const vector[2] = {1, 1};
    expect_added(index.add(1, vector));
    index.reset();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.capacity(), 0u);
    EXPECT_FALSE(index.contains(1));
    EXPECT_TRUE(index.has_metric());
    EXPECT_EQ(index.config().connectivity, 16u);
    EXPECT_STREQ(index.add(2, vector).error.release(), "No thread ids: reserve the index first!");
    ASSERT_TRUE(index.try_reserve({10, 1, 1}));
    expect_added(index.add(2, vector));
}

TEST(DenseKeys, MovedFromIndexHoldsNothing) {
    index_t index = make_index(2);
    ASSERT_TRUE(index.try_reserve({10, 1, 1}));
    float const vector[2] = {1, 1};
    expect_added(index.add(1, vector));
    index_t moved = std::move(index);
    EXPECT_EQ(index.graph(), nullptr);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(moved.contains(1));
    EXPECT_EQ(keys_near(moved, vector, 1), (std::vector<std::uint64_t>{1}));
}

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
    auto const only_even = [](std::uint64_t key, void* raw) {
        auto& s = *static_cast<filter_state_t*>(raw);
        s.seen.insert(key);
        s.saw_removed |= key == ~std::uint64_t(0);
        return int(key % 2 == 0);
    };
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

TEST(DenseKeys, RemovedKeyIsRefusedToStoreAndAbsentToLookups) {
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

TEST(DenseMetricProxy, BatchGivesThePairDistancesAndSlotsWithoutVectorsAreInfinitelyFar) {
    std::size_t const dimensions = 3;
    index_t index = make_index(dimensions);
    ASSERT_TRUE(index.try_reserve({200, 1, 1}));
    std::vector<float> const values = random_vectors(100, dimensions, 31);
    for (std::size_t i = 0; i != 100; ++i)
        expect_added(index.add(i, values.data() + i * dimensions, 0));
    index_t::metric_proxy_t const proxy{&index};

    // More slots than one run of the proxy, with slots past the last vector
    // at the start, in the middle and at the end of a run.
    std::vector<std::uint32_t> slots{150};
    for (std::uint32_t i = 0; i != 140; ++i)
        slots.push_back(i % 11 == 5 ? 100 + i : (i * 37) % 100);
    slots.push_back(199);
    std::vector<float> const query = random_vectors(1, dimensions, 32);
    auto const* query_bytes = reinterpret_cast<std::byte const*>(query.data());
    float const infinity = std::numeric_limits<float>::infinity();

    std::vector<float> batched(slots.size());
    proxy.batch(query_bytes, slots.data(), slots.size(), batched.data());
    for (std::size_t i = 0; i != slots.size(); ++i) {
        EXPECT_EQ(batched[i], proxy(query_bytes, slots[i])) << "slot " << slots[i];
        EXPECT_EQ(slots[i] >= 100, batched[i] == infinity) << "slot " << slots[i];
    }
    for (std::uint32_t first : {7u, 150u}) {
        proxy.batch(first, slots.data(), slots.size(), batched.data());
        for (std::size_t i = 0; i != slots.size(); ++i)
            EXPECT_EQ(batched[i], proxy(first, slots[i])) << first << " against " << slots[i];
    }
    EXPECT_EQ(batched[1], infinity) << "a first slot without a vector is infinitely far from all";
}

TEST(DenseMetricProxy, IndexBuildsTheGraphThatPairAtATimeMeasuringBuilds) {
    std::size_t const dimensions = 6;
    std::size_t const count = 1200;
    std::vector<float> values = quorvex_test::clustered_vectors(count, dimensions, 8, 41);
    for (float& value : values)
        value = float(int(value * 2));
    index_dense_config_t config;
    config.connectivity = 8;
    config.expansion_add = 48;
    index_t index = make_index(dimensions, config);
    ASSERT_TRUE(index.try_reserve({count, 1, 1}));
    for (std::size_t i = 0; i != count; ++i)
        expect_added(index.add(i, values.data() + i * dimensions, 0));

    quorvex_test::graph_t graph(graph_config_t{8, 16});
    quorvex_test::vector_store_t store(dimensions, count);
    ASSERT_TRUE(graph.try_reserve(index.limits()));
    for (std::size_t i = 0; i != count; ++i) {
        float const* vector = values.data() + i * dimensions;
        quorvex::add_result_t added = graph.add(i, quorvex_test::bytes_of(vector), quorvex_test::store_metric_t{&store},
                                                48, 0, [&](std::uint32_t slot) { store.record(slot, vector); });
        ASSERT_FALSE(added.error);
    }

    auto block_of = [](quorvex_test::graph_t const& saved) {
        std::string bytes;
        quorvex::serialization_result_t result = saved.save_to_stream([&](void const* data, std::size_t length) {
            bytes.append(static_cast<char const*>(data), length);
            return true;
        });
        EXPECT_FALSE(result.error) << result.error.release();
        return bytes;
    };
    EXPECT_EQ(block_of(*index.graph()), block_of(graph));

    std::vector<float> const queries = random_vectors(30, dimensions, 42);
    for (std::size_t q = 0; q != 30; ++q) {
        float const* query = queries.data() + q * dimensions;
        index_t::search_result_t found = index.search(query, 10, 0);
        ASSERT_FALSE(found.error);
        quorvex::graph_search_result_t expected =
            graph.search(quorvex_test::bytes_of(query), 10, 64, 0, quorvex_test::store_metric_t{&store},
                         quorvex_test::accept_all_t{});
        ASSERT_EQ(found.size(), expected.count);
        for (std::size_t i = 0; i != found.size(); ++i) {
            EXPECT_EQ(found.slot(i), graph.context(0).best[i].slot);
            EXPECT_EQ(found.distance(i), graph.context(0).best[i].distance);
        }
    }
}
