/*
 * Four threads insert and three search one graph at the same time, then the finished graph is
 * checked from the main thread. Thread indexes keep the contexts apart: adders use 0 to 3 and
 * searchers 4 to 6, which matches the limits reserved up front. Searchers run until a flag drops,
 * so the adders are joined first, then the flag is cleared, then the searchers are joined.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_vector_store.hpp"

using namespace ostra::quorvex;
using quorvex_test::accept_all_t;
using quorvex_test::add_vector;
using quorvex_test::bytes_of;
using quorvex_test::graph_t;
using quorvex_test::store_metric_t;
using quorvex_test::vector_store_t;

// Run under ThreadSanitizer too: insertions write lists under node locks
// while level-0 searches read them without any.
TEST(GraphConcurrency, AddersAndSearchersTogetherLeaveEveryNodeReachable) {
    std::size_t const dimensions = 8, count = 3000, adders = 4, searchers = 3;
    std::vector<float> const values = quorvex_test::clustered_vectors(count, dimensions, 10, 11);
    graph_t graph;
    vector_store_t store(dimensions, count);
    ASSERT_TRUE(graph.try_reserve({count, adders, adders + searchers}));

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failures{0};
    std::atomic<bool> adding{true};
    std::vector<std::thread> threads;
    for (std::size_t thread = 0; thread != adders; ++thread)
        threads.emplace_back([&, thread] {
            // The atomic counter gives each index to one adder, so no vector is inserted twice. An
            // adder stops when it draws 3000 or more, leaving the counter at 3004.
            for (std::size_t i = next++; i < count; i = next++) {
                add_result_t result = add_vector(graph, store, i, values.data() + i * dimensions, thread);
                if (result.error) {
                    result.error.dismiss();
                    ++failures;
                }
            }
        });
    std::atomic<std::size_t> searches{0};
    for (std::size_t thread = adders; thread != adders + searchers; ++thread)
        threads.emplace_back([&, thread] {
            // Searcher 4 asks for vectors 4, 11, 18 and so on, wrapping at the count. A queried
            // vector may not be inserted yet, so the loop checks errors and not results.
            std::size_t q = thread;
            while (adding.load()) {
                graph_search_result_t result = graph.search(bytes_of(values.data() + (q % count) * dimensions), 10,
                                                            32, thread, store_metric_t{&store}, accept_all_t{});
                if (result.error) {
                    result.error.dismiss();
                    ++failures;
                }
                ++searches;
                q += 7;
            }
        });
    for (std::size_t i = 0; i != adders; ++i)
        threads[i].join();
    // Clearing the flag before joining the searchers is what ends their loops; joining them first
    // would hang.
    adding = false;
    for (std::size_t i = adders; i != threads.size(); ++i)
        threads[i].join();

    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GT(searches.load(), 0u);
    ASSERT_EQ(graph.size(), count);

    // Every node was stored with its key and can be reached from the entry.
    for (std::size_t slot = 0; slot != count; ++slot)
        ASSERT_LT(graph.node_at(slot).key(), count);
    EXPECT_EQ(quorvex_test::count_reachable(graph), count);

    // And each finds itself as its own nearest neighbour.
    std::size_t found_self = 0;
    for (std::size_t i = 0; i != count; ++i) {
        graph_search_result_t result =
            graph.search(bytes_of(values.data() + i * dimensions), 1, 64, 0, store_metric_t{&store}, accept_all_t{});
        ASSERT_EQ(result.count, 1u);
        // Slots follow the order in which threads claimed them, so identity is checked by key. The
        // result is read from context 0 before the next query reuses it.
        found_self += graph.node_at(graph.context(0).best[0].slot).key() == i;
    }
    // The search is approximate, so 2970 of the 3000 nodes finding themselves is enough.
    EXPECT_GE(found_self, count * 99 / 100);
}
