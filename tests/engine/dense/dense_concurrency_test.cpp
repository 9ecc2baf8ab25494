/*
 * Drives one shared dense index from several threads and checks that additions, removals, renames,
 * gets and searches keep its keys, vectors and graph consistent. Worker threads tally surprising
 * results in atomics, and the main thread joins them before it compares the tallies and the final
 * contents. The last test forces its interleaving: a metric supplied by the caller stops an
 * addition in mid-linking while a second thread removes that key and adds another. The threads
 * capture locals by reference, so they must be joined before those locals go out of scope.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/dense_verification.hpp"
#include "engine/dense/index_dense.hpp"

namespace quorvex = ostra::quorvex;
using index_t = quorvex::index_dense_t;

namespace {

// Builds an L2 squared index over f32 and reserves room for `capacity` members and `threads`
// concurrent users before a test starts any thread. The checks are EXPECT rather than ASSERT
// because GoogleTest's ASSERT macros return without a value and so can't be used in a function
// that returns one.
index_t make_index(std::size_t dimensions, std::size_t capacity, std::size_t threads) {
    index_t::state_result_t made = index_t::make(
        quorvex::metric_punned_t::builtin(dimensions, quorvex::metric_kind_t::l2sq_k, quorvex::scalar_kind_t::f32_k),
        {});
    EXPECT_FALSE(made.error);
    EXPECT_TRUE(made.index.try_reserve({capacity, threads, threads}));
    return std::move(made.index);
}

} // namespace

// Run under ThreadSanitizer too.
TEST(DenseConcurrency, AddRemoveRenameAndSearchTogether) {
    std::size_t const dimensions = 6, keys = 2000, workers = 6;
    std::mt19937 generator(1);
    std::normal_distribution<float> normal;
    std::vector<float> values(keys * dimensions);
    for (float& value : values)
        value = normal(generator);
    // Twice the key range, because a rename moves a key from [0, 2000) to [2000, 4000), where it
    // lives until a removal in the same step.
    index_t index = make_index(dimensions, keys * 2, workers);

    std::atomic<std::size_t> unexpected{0};
    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker != workers; ++worker)
        threads.emplace_back([&, worker] {
            std::mt19937 local(unsigned(worker) + 10);
            for (std::size_t step = 0; step != 1500; ++step) {
                std::uint64_t const key = local() % keys;
                float const* vector = values.data() + key * dimensions;
                switch (local() % 4) {
                case 0: {
                    quorvex::add_result_t result = index.add(key, vector);
                    if (char const* message = result.error.release())
                        unexpected += std::string(message) != "Duplicate keys not allowed in high-level wrappers";
                    break;
                }
                case 1: {
                    quorvex::change_result_t result = index.remove(key);
                    // The key is often absent, and removing an absent key must not be reported as
                    // an error, so any message counts.
                    unexpected += result.error.release() != nullptr;
                    break;
                }
                case 2: {
                    // The target is in use when another worker has renamed the same key and not
                    // yet removed the result, so that one refusal is accepted.
                    quorvex::change_result_t result = index.rename(key, keys + key);
                    if (char const* message = result.error.release())
                        unexpected += std::string(message) != "Renaming impossible, the key is already in use";
                    // Clears the upper key range again. A renamed key left behind would count in
                    // size() but not in `live` below, which looks at keys under 2000 alone.
                    index.remove(keys + key).error.dismiss();
                    break;
                }
                default: {
                    {
                        index_t::search_result_t result = index.search(vector, 5);
                        unexpected += result.error.release() != nullptr;
                        std::uint64_t found_keys[5];
                        float distances[5];
                        std::size_t const count = result.dump_to(found_keys, distances);
                        // removed_key() marks a node whose entry is gone; a search racing with a
                        // removal has to drop such a node instead of returning the marker as a
                        // key.
                        for (std::size_t i = 0; i != count; ++i)
                            unexpected += found_keys[i] == index.removed_key();
                    }
                    // The search's record has given its thread id back first.
                    std::uint64_t within_keys[8];
                    float within_distances[8];
                    quorvex::radius_search_result_t within =
                        index.search_radius(vector, 2.0f, step % 2 == 0, within_keys, within_distances, 8);
                    unexpected += within.error.release() != nullptr;
                    // found_count may exceed the 8 places offered, so the loop stops at the
                    // smaller of the two. With 12 found, for example, it reads 8 entries and
                    // nothing past the arrays.
                    for (std::size_t i = 0; i != std::min<std::size_t>(within.found_count, 8); ++i)
                        unexpected += within_keys[i] == index.removed_key() || within_distances[i] > 2.0f;
                }
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(unexpected.load(), 0u);

    // Every live key is found by its own vector, and counts agree with the table.
    std::size_t live = 0, found_self = 0;
    for (std::uint64_t key = 0; key != keys; ++key) {
        std::size_t const count = index.count(key);
        ASSERT_LE(count, 1u);
        if (!count)
            continue;
        ++live;
        index_t::search_result_t result = index.search(values.data() + key * dimensions, 1);
        found_self += result.size() == 1 && result.key(0) == key;
    }
    EXPECT_EQ(index.size(), live);
    // Graph search is approximate, so about 2% of misses is tolerated, rounded down in integers:
    // 1001 live keys need 980 hits.
    EXPECT_GE(found_self, live * 98 / 100);
}

TEST(DenseConcurrency, OneNewKeyAddedFromManyThreadsIsStoredOnce) {
    std::size_t const workers = 8, rounds = 50;
    // Room for every attempt: 50 rounds of 8 threads make at most 400 nodes, even if no refused
    // node were reused.
    index_t index = make_index(2, 1024, workers);
    for (std::size_t round = 0; round != rounds; ++round) {
        std::atomic<std::size_t> succeeded{0}, refused{0};
        std::vector<std::thread> threads;
        float const vector[2] = {float(round), 1};
        for (std::size_t worker = 0; worker != workers; ++worker)
            threads.emplace_back([&] {
                quorvex::add_result_t result = index.add(round, vector);
                if (char const* message = result.error.release())
                    refused += std::string(message) == "Duplicate keys not allowed in high-level wrappers";
                else
                    ++succeeded;
            });
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(succeeded.load(), 1u) << "round " << round;
        ASSERT_EQ(refused.load(), workers - 1);
        ASSERT_EQ(index.count(round), 1u);
    }
    EXPECT_EQ(index.size(), rounds);
    // A node made for a refused key is a removed entry, its slot free for reuse.
    std::size_t removed_nodes = 0;
    for (std::size_t slot = 0; slot != index.graph()->size(); ++slot)
        removed_nodes += index.graph()->node_at(slot).key() == index.removed_key();
    EXPECT_EQ(index.graph()->size() - removed_nodes, rounds);
}

// Run many times under ThreadSanitizer, whose scheduling loses links that a
// release build rarely does: the refused nodes of each round are relinked by
// the next one while its winner links.
TEST(DenseConcurrency, RacingAdditionsOfOneKeyLeaveEveryWinnerReachable) {
    std::size_t const workers = 8, rounds = 24;
    index_t index = make_index(4, 1024, workers);
    for (std::size_t round = 0; round != rounds; ++round) {
        float const r = float(round);
        // Different rounds get different vectors. From the query (0, 0, 0, 1) used below, round r
        // lies at squared distance 2.25 * r * r, so round 2 is at 9.
        float const vector[4] = {r, r / 2, -r, 1};
        std::atomic<std::size_t> ready{0};
        std::vector<std::thread> threads;
        for (std::size_t worker = 0; worker != workers; ++worker)
            threads.emplace_back([&] {
                // A start barrier: each thread adds one and spins until the count is 8, so the
                // additions start close together and not in the order of thread creation.
                ++ready;
                while (ready.load() != workers)
                    std::this_thread::yield();
                index.add(round, vector).error.dismiss();
            });
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(index.count(round), 1u) << "round " << round;
    }
    ASSERT_EQ(index.size(), rounds);

    std::size_t unreachable = 0;
    quorvex::verification_result_t verified =
        index.verify(nullptr, [&](quorvex::fault_t const& fault) noexcept {
            unreachable += fault.kind == quorvex::fault_kind_t::unreachable_k;
        });
    EXPECT_EQ(verified.error.release(), nullptr);
    EXPECT_EQ(verified.faults, 0u);
    EXPECT_EQ(unreachable, 0u);
    float const query[4] = {0, 0, 0, 1};
    // Asks for 48 neighbours where 24 members exist, so the limit can't hide a member and a
    // missing key means that the search didn't reach it.
    index_t::search_result_t result = index.search(query, 2 * rounds);
    ASSERT_EQ(result.error.release(), nullptr);
    std::vector<std::uint64_t> found;
    for (std::size_t i = 0; i != result.size(); ++i)
        found.push_back(result.key(i));
    std::sort(found.begin(), found.end());
    std::vector<std::uint64_t> all(rounds);
    for (std::size_t key = 0; key != rounds; ++key)
        all[key] = key;
    EXPECT_EQ(found, all);
}

// A slot given back by a removal and taken again by another key's addition
// must never make a get or a search report one key with the other's vector.
TEST(DenseConcurrency, GetAndSearchNeverMixAReusedSlotsKeyAndVector) {
    std::size_t const dimensions = 4, rounds = 5000, readers = 2;
    index_t index = make_index(dimensions, 64, readers + 1);
    for (std::uint64_t key = 100; key != 110; ++key) {
        float const background[4] = {float(key), 0, 0, 0};
        ASSERT_FALSE(index.add(key, background).error);
    }
    float const first[4] = {1, 2, 3, 4};
    // The squared distance between `first` and `second` is 4 * 25 = 100. Searching for `first`
    // must therefore report key 1 at 0 or key 2 at 100; key 1 at 100 or key 2 at 0 would be a
    // mixture.
    float const second[4] = {-4, -3, -2, -1};
    ASSERT_FALSE(index.add(1, first).error);

    std::atomic<bool> done{false};
    std::atomic<std::size_t> mixed{0}, gets{0};
    std::vector<std::thread> threads;
    for (std::size_t reader = 0; reader != readers; ++reader)
        threads.emplace_back([&] {
            while (!done.load()) {
                float copy[4];
                // Key 1 is absent for part of each round, so a get that finds nothing is no
                // failure; a get that succeeds has to copy `first` whole.
                if (index.get(1, copy) == 1) {
                    ++gets;
                    mixed += std::memcmp(copy, first, sizeof copy) != 0;
                }
                std::uint64_t keys[3];
                float distances[3];
                {
                    index_t::search_result_t result = index.search(first, 3);
                    std::size_t const count = result.dump_to(keys, distances);
                    for (std::size_t i = 0; i != count; ++i) {
                        float const* stored = keys[i] == 1 ? first : keys[i] == 2 ? second : nullptr;
                        if (stored)
                            mixed += distances[i] != index.metric()(first, stored);
                    }
                }
                for (bool exact : {true, false}) {
                    // The radius takes in every member: the farthest, key 109, is at 108 * 108 + 4
                    // + 9 + 16 = 11693. More may be found than the three places hold, hence the
                    // smaller bound in the loop.
                    quorvex::radius_search_result_t const within =
                        index.search_radius(first, 1e9f, exact, keys, distances, 3);
                    for (std::size_t i = 0; i != std::min<std::size_t>(within.found_count, 3); ++i) {
                        float const* stored = keys[i] == 1 ? first : keys[i] == 2 ? second : nullptr;
                        if (stored)
                            mixed += distances[i] != index.metric()(first, stored);
                    }
                }
            }
        });
    // The readers may start late on a busy machine: the slot keeps changing
    // hands until they have read it a few times.
    for (std::size_t round = 0; round < rounds || (gets.load() < 100 && round < 400 * rounds); ++round) {
        // The one free slot passes from key 1 to key 2 and back.
        index.remove(1).error.dismiss();
        index.add(2, second).error.dismiss();
        index.remove(2).error.dismiss();
        index.add(1, first).error.dismiss();
    }
    // The readers loop until this store, so it has to come before the joins. No ASSERT stands
    // between starting and joining the threads, because its early return would destroy joinable
    // threads and end the process.
    done = true;
    for (std::thread& thread : threads)
        thread.join();
    // Without one successful get, the zero in `mixed` would say nothing about get().
    EXPECT_GT(gets.load(), 0u);
    EXPECT_EQ(mixed.load(), 0u);
    EXPECT_EQ(index.size(), 11u);
}

namespace {

/// Squared Euclidean distance over 4 floats that, the first time it measures
/// the armed vector, runs the hook on the measuring thread.
struct hooked_metric_t {
    // Matched by address and not by contents, so the hook fires when the index measures straight
    // from the caller's array, as the first argument.
    float const* armed = nullptr;
    std::function<void()> hook;

    static float measure(void const* first, void const* second, void* state) {
        auto& self = *static_cast<hooked_metric_t*>(state);
        if (first == self.armed) {
            // Disarmed before the hook runs, so later measurements in the same linking don't start
            // it again. The hook creates its thread after this write, so that thread reads a
            // settled null.
            self.armed = nullptr;
            self.hook();
        }
        float const* a = static_cast<float const*>(first);
        float const* b = static_cast<float const*>(second);
        float sum = 0;
        for (std::size_t d = 0; d != 4; ++d)
            sum += (a[d] - b[d]) * (a[d] - b[d]);
        return sum;
    }
};

} // namespace

TEST(DenseConcurrency, RemovalDuringLinkingFreesTheSlotOnlyAfterIt) {
    hooked_metric_t hooked;
    // The metric is given the address of `hooked` as its state, so `hooked` is declared first and
    // outlives the index.
    index_t::state_result_t made = index_t::make(
        quorvex::metric_punned_t::from_caller(4, quorvex::metric_kind_t::l2sq_k, quorvex::scalar_kind_t::f32_k,
                                              reinterpret_cast<quorvex::metric_punned_t::caller_routine_t>(
                                                  reinterpret_cast<void (*)()>(&hooked_metric_t::measure)),
                                              &hooked),
        {});
    ASSERT_FALSE(made.error);
    index_t index = std::move(made.index);
    ASSERT_TRUE(index.try_reserve({64, 2, 2}));
    for (std::uint64_t key = 0; key != 20; ++key) {
        float const vector[4] = {float(key), float(key % 3), 1, 0};
        ASSERT_FALSE(index.add(key, vector, 0).error);
    }

    // While key 100 is being linked, another thread removes it and adds key
    // 200, which must not take the slot still being linked. The hook runs at
    // the linking's first measurement, before it takes any node lock, and
    // this node stays below the top level, so the level lock is free too:
    // the intruder can finish while the linking waits. The deadline only
    // keeps a broken index from hanging the test.
    float const linked[4] = {5.5f, 1, 1, 0};
    float const other[4] = {-3, 2, 0, 1};
    std::atomic<bool> finished{false};
    quorvex::add_result_t other_added;
    std::thread intruder;
    hooked.hook = [&] {
        intruder = std::thread([&] {
            EXPECT_EQ(index.remove(100).changed_count, 1u);
            // Uses thread id 1 because the addition waiting in the hook still holds id 0.
            other_added = index.add(200, other, 1);
            finished = true;
        });
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!finished.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    };
    // Set last, with the hook in place and the 20 starting keys stored, so the next addition is
    // the one that triggers it.
    hooked.armed = linked;
    quorvex::add_result_t const added = index.add(100, linked, 0);
    intruder.join();
    EXPECT_TRUE(finished.load()) << "the intruder finished during the linking";
    ASSERT_FALSE(added.error);
    ASSERT_FALSE(other_added.error) << other_added.error.release();
    EXPECT_NE(other_added.slot, added.slot);
    EXPECT_FALSE(index.contains(100));
    EXPECT_TRUE(index.contains(200));
    EXPECT_EQ(index.size(), 21u);

    // Once the linking has ended, the slot is free for the next addition.
    float const next[4] = {0, 0, 2, 2};
    quorvex::add_result_t const reused = index.add(300, next, 0);
    ASSERT_FALSE(reused.error);
    EXPECT_EQ(reused.slot, added.slot);
    EXPECT_EQ(index.size(), 22u);
}
