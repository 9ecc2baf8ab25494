#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/code_walk.hpp"
#include "engine/graph/round_workers.hpp"

// Codes trained in runs of slots, spread over threads, are those trained at once.

using namespace ostra::quorvex;

namespace {

constexpr std::size_t dimensions = 10;

/// Vectors of `count` slots around two far centres; every 97th slot holds none.
vector_store_t stored_vectors(std::size_t count) {
    vector_store_t store;
    store.shape(dimensions * sizeof(float), 0);
    EXPECT_TRUE(store.reserve(count));
    std::mt19937 generator(23);
    std::normal_distribution<float> normal;
    for (std::size_t slot = 0; slot != count; ++slot) {
        if (slot % 97 == 3)
            continue;
        std::byte* block = store.allocate_block();
        float row[dimensions];
        for (float& value : row)
            value = normal(generator) + (slot % 2 ? 40.0f : -5.0f);
        std::memcpy(block, row, sizeof row);
        store.publish(static_cast<vector_store_t::slot_t>(slot), block);
    }
    return store;
}

/// The codes of every slot, empty for a slot without them.
std::vector<std::vector<std::int8_t>> codes_of(code_walk_t const& walk, std::size_t count) {
    std::vector<std::vector<std::int8_t>> codes(count);
    for (std::size_t slot = 0; slot != count; ++slot)
        if (std::byte const* block = walk.proxy().codes->vector_at(static_cast<vector_store_t::slot_t>(slot))) {
            auto const* bytes = reinterpret_cast<std::int8_t const*>(block);
            codes[slot].assign(bytes, bytes + dimensions);
        }
    return codes;
}

} // namespace

TEST(CodeWalk, TrainingInRunsOnAnyThreadsCodesAsTrainingAtOnce) {
    std::size_t const count = 3 * code_walk_t::train_run_slots + 17;
    vector_store_t const store = stored_vectors(count);
    for (metric_kind_t kind : {metric_kind_t::l2sq_k, metric_kind_t::ip_k, metric_kind_t::cos_k}) {
        metric_punned_t const metric = metric_punned_t::builtin(dimensions, kind, scalar_kind_t::f32_k);
        // Slots from 1000 on are left out of the ranges, though coded.
        auto const live = [](vector_store_t::slot_t slot) noexcept { return slot < 1000; };
        code_walk_t at_once;
        ASSERT_TRUE(at_once.activate(metric, nullptr) && at_once.reserve(count, 1));
        ASSERT_TRUE(at_once.train(store, count, live));
        auto const expected = codes_of(at_once, count);
        EXPECT_TRUE(expected[3].empty());
        for (std::size_t threads : {1, 4}) {
            detail::round_workers_t workers(threads);
            code_walk_t in_runs;
            ASSERT_TRUE(in_runs.activate(metric, nullptr) && in_runs.reserve(count, workers.size()));
            ASSERT_TRUE(in_runs.train_in_runs(store, count, live, [&](std::size_t runs, auto const& item) noexcept {
                workers.run(runs, item);
            }));
            EXPECT_EQ(in_runs.trained_count(), at_once.trained_count());
            EXPECT_TRUE(codes_of(in_runs, count) == expected) << static_cast<char>(kind) << " on " << threads;
        }
    }
}
