/*
 * Checks the metric proxy of a dense index in two ways. One test compares its batch calls with its
 * single-pair calls, for a first vector given as bytes and as a slot. The other adds the same
 * vectors in the same order to an index and to a bare graph that measures through a plain test
 * store, then compares the saved graph bytes and the search results.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/dense_test_index.hpp"
#include "engine/dense/index_dense.hpp"
#include "engine/dense/stored_vector_metric.hpp"
#include "engine/graph/test_vector_store.hpp"

using namespace dense_test;

TEST(StoredVectorMetric, BatchGivesThePairDistancesAndSlotsWithoutVectorsAreInfinitelyFar) {
    std::size_t const dimensions = 3;
    index_t index = make_index(dimensions);
    ASSERT_TRUE(index.try_reserve({200, 1, 1}));
    std::vector<float> const values = random_vectors(100, dimensions, 31);
    // The checks below take slots 0 to 99 as the ones with vectors, so these additions must fill
    // the slots from 0 up.
    for (std::size_t i = 0; i != 100; ++i)
        expect_added(index.add(i, values.data() + i * dimensions, 0));
    index_t::metric_proxy_t const proxy = index.metric_proxy();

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
        // Checks both directions: a slot from 100 up must give infinity, and a slot below 100 must
        // not.
        EXPECT_EQ(slots[i] >= 100, batched[i] == infinity) << "slot " << slots[i];
    }
    // Slot 7 has a vector and slot 150 has none, so the slot overload runs with both kinds of
    // first slot.
    for (std::uint32_t first : {7u, 150u}) {
        proxy.batch(first, slots.data(), slots.size(), batched.data());
        for (std::size_t i = 0; i != slots.size(); ++i)
            EXPECT_EQ(batched[i], proxy(first, slots[i])) << first << " against " << slots[i];
    }
    // The buffer still holds the last pass, measured from slot 150. slots[1] is (0 * 37) % 100 =
    // 0, which has a vector, so this infinity can only come from the first slot.
    EXPECT_EQ(batched[1], infinity) << "a first slot without a vector is infinitely far from all";
}

TEST(StoredVectorMetric, IndexBuildsTheGraphThatPairAtATimeMeasuringBuilds) {
    std::size_t const dimensions = 6;
    std::size_t const count = 1200;
    std::vector<float> values = quorvex_test::clustered_vectors(count, dimensions, 8, 41);
    // Truncating to whole numbers (1.7 becomes 3.4, then 3) makes equal distances common, so a
    // difference in breaking ties would show in the bytes.
    for (float& value : values)
        value = float(int(value * 2));
    index_dense_config_t config;
    config.connectivity = 8;
    config.expansion_add = 48;
    index_t index = make_index(dimensions, config);
    ASSERT_TRUE(index.try_reserve({count, 1, 1}));
    for (std::size_t i = 0; i != count; ++i)
        expect_added(index.add(i, values.data() + i * dimensions, 0));

    // The reference graph has to repeat the index's settings: connectivity 8 here and expansion 48
    // in each add. Other values would choose other links.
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
        // The config leaves the index's search expansion at its default, so the reference names
        // its limit of 64 itself. The two must agree for the results to match.
        quorvex::graph_search_result_t expected =
            graph.search(quorvex_test::bytes_of(query), 10, 64, 0, quorvex_test::store_metric_t{&store},
                         quorvex_test::accept_all_t{});
        ASSERT_EQ(found.size(), expected.count);
        for (std::size_t i = 0; i != found.size(); ++i) {
            // The reference's results lie in the context of thread 0, so they are read before the
            // next search on that thread.
            EXPECT_EQ(found.slot(i), graph.context(0).best[i].slot);
            EXPECT_EQ(found.distance(i), graph.context(0).best[i].distance);
        }
    }
}
