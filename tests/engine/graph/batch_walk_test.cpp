#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_vector_store.hpp"

// A batch that searches the candidates of its links on another metric than
// the one it links with: the links are chosen by the linking metric, and the
// graph is the same on any thread count.

using namespace ostra::quorvex;
using quorvex_test::bytes_of;
using quorvex_test::graph_t;
using quorvex_test::store_metric_t;
using quorvex_test::vector_store_t;

namespace {

/// Squared L2 of the coordinates rounded to multiples of 3, slot against
/// slot: a coarse walk that ranks many candidates alike, as codes of
/// clustered data do.
struct rounded_slots_t {
    vector_store_t const* store;

    float operator()(std::uint32_t first, std::uint32_t second) const noexcept {
        float const* a = store->at(first);
        float const* b = store->at(second);
        float sum = 0;
        for (std::size_t d = 0; d != store->dimensions(); ++d) {
            float const difference = std::round(a[d] / 3) - std::round(b[d] / 3);
            sum += difference * difference;
        }
        return sum;
    }
};

struct batch_build_t {
    graph_t graph;
    vector_store_t store;

    /// Links every row in one batch on `threads`, walking on `walk`.
    template <typename walk_at>
    batch_build_t(std::vector<float> const& values, std::size_t dimensions, std::size_t threads, walk_at const& walk)
        : store(dimensions, values.size() / dimensions) {
        std::size_t const count = values.size() / dimensions;
        EXPECT_TRUE(graph.try_reserve({count, threads, threads}));
        std::vector<std::uint64_t> keys(count);
        for (std::size_t i = 0; i != count; ++i) {
            keys[i] = i;
            store.record(static_cast<std::uint32_t>(i), values.data() + i * dimensions);
        }
        auto const every_round = [](std::size_t) noexcept { return true; };
        auto const never = []() noexcept { return false; };
        ostra::quorvex::error_t added;
        if constexpr (std::is_same_v<walk_at, store_metric_t const*>)
            added = graph.add_batch(keys.data(), count, store_metric_t{&store}, 40, threads, every_round, never);
        else
            added = graph.add_batch(keys.data(), count, store_metric_t{&store}, 40, threads, every_round, never,
                                    walk(store));
        EXPECT_FALSE(added) << added.release();
    }

    std::string saved() const { return quorvex_test::saved_bytes(graph); }

    /// The share of the 10 nearest rows of every `step`-th row that a search
    /// at expansion 40 finds.
    double recall(std::vector<float> const& values, std::size_t step) {
        std::size_t const dimensions = store.dimensions(), count = values.size() / dimensions, k = 10;
        std::size_t hits = 0, asked = 0;
        for (std::size_t q = 0; q < count; q += step) {
            float const* query = values.data() + q * dimensions;
            std::vector<std::pair<float, std::uint32_t>> exact(count);
            for (std::size_t i = 0; i != count; ++i)
                exact[i] = {store.distance(query, store.at(static_cast<std::uint32_t>(i))), static_cast<std::uint32_t>(i)};
            std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
            graph_search_result_t result =
                graph.search(bytes_of(query), k, 40, 0, store_metric_t{&store}, quorvex_test::accept_all_t{});
            EXPECT_FALSE(result.error);
            context_t const& context = graph.context(0);
            for (std::size_t j = 0; j != result.count; ++j)
                for (std::size_t i = 0; i != k; ++i)
                    hits += context.best[j].slot == exact[i].second;
            asked += k;
        }
        return double(hits) / double(asked);
    }
};

auto const linking_walk = [](vector_store_t const& store) { return store_metric_t{&store}; };
auto const rounded_walk = [](vector_store_t const& store) { return rounded_slots_t{&store}; };
store_metric_t const* const no_walk = nullptr;

} // namespace

TEST(BatchWalk, WalkingOnTheLinkingMetricLinksAsTheExactBatch) {
    // Random coordinates: no two distances tie, so ranking again changes no order.
    std::vector<float> const values = quorvex_test::clustered_vectors(1500, 6, 4, 41);
    EXPECT_EQ(batch_build_t(values, 6, 3, no_walk).saved(), batch_build_t(values, 6, 3, linking_walk).saved());
}

TEST(BatchWalk, ACoarseWalkLinksAsWellAndTheSameOnAnyThreadCount) {
    // Within a cluster (of unit spread) the walk cannot tell the nearest
    // apart, and those levels are searched again on the linking metric.
    std::vector<float> const values = quorvex_test::clustered_vectors(2000, 3, 5, 42);
    batch_build_t exact(values, 3, 4, no_walk), coarse(values, 3, 1, rounded_walk);
    EXPECT_EQ(quorvex_test::count_reachable(coarse.graph), coarse.graph.size());
    double const exact_recall = exact.recall(values, 20), coarse_recall = coarse.recall(values, 20);
    EXPECT_GT(coarse_recall, exact_recall - 0.005) << "exact walk " << exact_recall;
    std::string const bytes = coarse.saved();
    for (std::size_t threads : {3, 8})
        EXPECT_EQ(batch_build_t(values, 3, threads, rounded_walk).saved(), bytes) << threads << " threads";
}
