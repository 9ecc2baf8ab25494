/*
 * Checks adding many vectors to a dense index in one call: the result must not depend on the
 * number of threads, and a batch that is refused, stopped or out of memory must leave the index as
 * it was. Except in the page-failure and recall tests, the index comes from `started`, which adds
 * rows one by one and may remove some again. The tests then compare saved streams byte by byte,
 * with a snapshot taken before the batch or with the stream of another run. The page limit and the
 * profile observer live outside the index, so the tests that set them reset them right after the
 * batch.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/index_dense.hpp"
#include "engine/graph/batch_profile.hpp"
#include "engine/memory/memory_mapping_allocator_testing.hpp"
#include "engine/metrics/exact_search.hpp"
#include "stream_test_support.hpp"

using namespace stream_test;
using quorvex::index_dense_config_t;
using quorvex::metric_kind_t;
using quorvex::scalar_kind_t;

namespace {

/// `count` vectors of `dimensions` values around 12 centres, one row after
/// the other, rounded to eighths so that every platform reads the same bits.
std::vector<float> mixture(std::size_t count, std::size_t dimensions, unsigned seed) {
    // One generator yields the centres first and then the rows, so equal arguments give equal
    // rows. The compaction test relies on this: it repeats the count and seed 3 of `started` to
    // get the rows that index was built from.
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal;
    std::vector<float> centres(12 * dimensions);
    // A draw of 0.3 gives 9.6, rounded to 10, and so the value 1.25. Centres spread with a
    // deviation of about 4 and rows around them with about 1, which makes the rows form clusters.
    for (float& value : centres)
        value = std::round(normal(generator) * 32) / 8;
    std::vector<float> rows(count * dimensions);
    for (std::size_t i = 0; i != count; ++i) {
        std::size_t const centre = generator() % 12;
        for (std::size_t d = 0; d != dimensions; ++d)
            rows[i * dimensions + d] = centres[centre * dimensions + d] + std::round(normal(generator) * 8) / 8;
    }
    return rows;
}

// Consecutive keys tie a key to its row: row i is stored under `first` + i, so a test can tell
// from a key which vector to expect.
std::vector<std::uint64_t> keys_from(std::uint64_t first, std::size_t count) {
    std::vector<std::uint64_t> keys(count);
    for (std::size_t i = 0; i != count; ++i)
        keys[i] = first + i;
    return keys;
}

/// How an index looks before the batch arrives.
struct start_t {
    // Used only to label failures.
    char const* name;
    // Lets a key hold several vectors, and makes `batch_keys` repeat some keys.
    bool multi;
    // These entries get the keys from 0 upwards. Must not be zero when `multi` is set, because
    // `batch_keys` takes a remainder by it.
    std::size_t added_one_by_one;
    // Keys that are multiples of this are removed again, and 0 removes none. With 300 entries and
    // 4, the keys 0, 4, ... 296 go, which are 75, and 225 stay live.
    std::size_t removed_every;
};

std::size_t const dimensions = 12;

/// The index of `start`, built on one thread so that it is the same every time.
index_t started(start_t const& start) {
    index_dense_config_t config;
    config.multi = start.multi;
    config.connectivity = 6;
    config.expansion_add = 40;
    // The eight extra places keep the reservation above zero for the empty start, yet are far
    // fewer than the later batches need, so a batch also has to make room for itself.
    index_t index = make_index(dimensions, metric_kind_t::l2sq_k, config, start.added_one_by_one + 8);
    std::vector<float> const rows = mixture(start.added_one_by_one, dimensions, 3);
    for (std::size_t i = 0; i != start.added_one_by_one; ++i) {
        // Failures here are reported with EXPECT, since the ASSERT macros return without a value
        // and so cannot be used in a function that returns an index.
        quorvex::add_result_t added = index.add(i, rows.data() + i * dimensions);
        EXPECT_FALSE(added.error) << added.error.release();
    }
    // The check is needed for more than speed: with a step of zero the loop below would never end.
    if (start.removed_every) {
        for (std::uint64_t key = 0; key < start.added_one_by_one; key += start.removed_every)
            EXPECT_EQ(index.remove(key).changed_count, 1u);
    }
    return index;
}

// Tests pick entries by position (0 empty, 1 without removals, 2 with removals), so a new start
// belongs at the end.
start_t const starts[] = {
    {"empty", false, 0, 0},
    {"non-empty", false, 300, 0},
    {"with removed entries", false, 300, 4},
    {"multi", true, 200, 7},
};

/// Keys of the batch: fresh ones, and in a multi index some repeated and
/// some already present.
std::vector<std::uint64_t> batch_keys(start_t const& start, std::size_t count) {
    // Fresh keys begin at 10000, clear of the keys that `started` uses. In a multi index each
    // fifth key is replaced: positions 5, 15, 25 get 10000, and even positions get their remainder
    // by 200, so positions 10 and 210 both get key 10. Position 0 gets key 0, which `started` has
    // removed, so a removed key comes back too.
    std::vector<std::uint64_t> keys = keys_from(10000, count);
    if (start.multi)
        for (std::size_t i = 0; i < count; i += 5)
            keys[i] = i % 2 ? 10000 : i % start.added_one_by_one;
    return keys;
}

} // namespace

TEST(DenseBatchAdd, TheSavedStreamIsTheSameOnAnyThreadCount) {
    std::size_t const count = 1500;
    std::vector<float> const rows = mixture(count, dimensions, 11);
    for (start_t const& start : starts) {
        std::vector<std::uint64_t> const keys = batch_keys(start, count);
        bytes_t first_stream;
        // One thread runs first and its stream becomes the reference for 3 and 8 threads. Each run
        // builds its own index, because the batch changes it.
        for (std::size_t threads : {1, 3, 8}) {
            index_t index = started(start);
            std::size_t const live_before = index.size();
            quorvex::error_t added =
                index.add_batch<float>(keys.data(), rows.data(), count, dimensions * sizeof(float), threads);
            ASSERT_FALSE(added) << start.name << ": " << added.release();
            // The size counts vectors, not distinct keys, so the repeated keys of the multi start
            // add to it like the others.
            EXPECT_EQ(index.size(), live_before + count) << start.name;
            bytes_t const stream = stream_of(index);
            if (first_stream.empty())
                first_stream = stream;
            else
                EXPECT_TRUE(stream == first_stream) << start.name << " on " << threads << " threads";
        }
    }
}

TEST(DenseBatchAdd, KeepsKeysVectorsAndSlotsInInputOrder) {
    // Rows lie 15 floats apart and use 12 of them. The gaps hold NaN, so a reader that stepped by
    // 12 would begin its second row with three NaNs and fail the comparison below.
    std::size_t const count = 200, stride_floats = dimensions + 3;
    std::vector<float> const packed = mixture(count, dimensions, 5);
    // Rows with a gap after each: the stride, not the dimensions, finds them.
    std::vector<float> strided(count * stride_floats, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i != count; ++i)
        std::copy_n(packed.data() + i * dimensions, dimensions, strided.data() + i * stride_floats);
    // This start has no removed entries, so the batch has no freed slot to take and must fill
    // slots 300 to 499 in input order.
    index_t index = started(starts[1]);
    std::size_t const slots_before = index.graph()->size();
    std::vector<std::uint64_t> const keys = keys_from(5000, count);
    quorvex::error_t added =
        index.add_batch<float>(keys.data(), strided.data(), count, stride_floats * sizeof(float), 4);
    ASSERT_FALSE(added) << added.release();
    std::vector<float> got(dimensions);
    for (std::size_t i = 0; i != count; ++i) {
        ASSERT_EQ(index.get(keys[i], got.data()), 1u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), packed.begin() + i * dimensions)) << i;
        EXPECT_EQ(index.graph()->node_at(slots_before + i).key(), keys[i]);
    }
    // Searching with row 17 itself must return key 5000 + 17, which shows that the new entries are
    // linked into the graph and not just stored.
    std::vector<std::uint64_t> const near = keys_near(index, packed.data() + 17 * dimensions, 1);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0], 5017u);
}

TEST(DenseBatchAdd, RefusalsChangeNothing) {
    std::size_t const count = 50;
    std::vector<float> const rows = mixture(count, dimensions, 9);
    struct case_t {
        char const* name;
        // Changes one of the otherwise valid keys in place, so that the batch has a single reason
        // to be refused.
        std::function<void(std::vector<std::uint64_t>&)> spoil;
        char const* message;
    };
    // Position 30 repeats key 7004. Key 13 is live, since only multiples of 4 were removed, and it
    // sits in the last position, behind 49 acceptable keys, so a batch that stored keys while
    // checking them would leave traces in the stream.
    case_t const cases[] = {
        {"a key given twice", [](std::vector<std::uint64_t>& keys) { keys[30] = keys[4]; },
         "Duplicate keys not allowed in high-level wrappers"},
        {"a key already stored", [](std::vector<std::uint64_t>& keys) { keys[49] = 13; },
         "Duplicate keys not allowed in high-level wrappers"},
        {"the removed key", [](std::vector<std::uint64_t>& keys) { keys[7] = std::numeric_limits<std::uint64_t>::max(); },
         "Key is reserved for removed entries"},
    };
    for (case_t const& c : cases) {
        // Each case gets its own index, so a change left by one refusal cannot hide in the
        // snapshot of the next.
        index_t index = started(starts[2]);
        bytes_t const before = stream_of(index);
        std::vector<std::uint64_t> keys = keys_from(7000, count);
        c.spoil(keys);
        quorvex::error_t refused = index.add_batch<float>(keys.data(), rows.data(), count, dimensions * sizeof(float), 2);
        ASSERT_TRUE(refused) << c.name;
        EXPECT_STREQ(refused.release(), c.message) << c.name;
        EXPECT_TRUE(stream_of(index) == before) << c.name;
    }
}

// Stopping after any round undoes the rounds already linked, reverse links
// in nodes older than the batch included.
TEST(DenseBatchAdd, StoppingAfterAnyRoundLeavesTheIndexAsItWas) {
    std::size_t const count = 900;
    std::vector<float> const rows = mixture(count, dimensions, 21);
    std::vector<std::uint64_t> const keys = keys_from(20000, count);
    // The same index serves all attempts. An attempt that left something behind would therefore
    // spoil the later comparisons as well, as they all use the one snapshot taken here.
    index_t index = started(starts[2]);
    bytes_t const before = stream_of(index);
    std::size_t const live_before = index.size();
    std::vector<std::uint64_t> const near_before = keys_near(index, rows.data(), 5);
    std::size_t rounds = 0;
    for (std::size_t stop_after = 1;; ++stop_after) {
        ASSERT_LT(stop_after, 100u) << "a batch this small needs few rounds";
        std::size_t seen = 0;
        // The callback returns false on call number `stop_after`: with 1 the first call stops the
        // batch, with 3 the first two let it go on. Once `stop_after` exceeds the number of calls
        // a whole batch makes, the batch succeeds and the loop ends.
        quorvex::error_t added = index.add_batch<float>(keys.data(), rows.data(), count, dimensions * sizeof(float),
                                                        3, [&](std::size_t) noexcept { return ++seen < stop_after; });
        if (!added)
            break;
        ++rounds;
        EXPECT_STREQ(added.release(), "Batch addition was stopped");
        EXPECT_TRUE(stream_of(index) == before) << stop_after;
        EXPECT_EQ(index.size(), live_before);
        EXPECT_FALSE(index.contains(keys[0]));
        // The search has to give the same answer too, so the undone batch must not disturb the
        // index in memory either.
        EXPECT_EQ(keys_near(index, rows.data(), 5), near_before) << stop_after;
    }
    // Guards the test itself: with fewer stops, the undoing of several linked rounds would hardly
    // be exercised.
    EXPECT_GE(rounds, 5u);
    EXPECT_EQ(index.size(), live_before + count);
}

// Vectors of 1 MiB fill the vector arena's first page (8 MiB) after 7
// entries and the next page (16 MiB) after 15 more, so the limits below
// refuse pages at several points of the batch.
TEST(DenseBatchAdd, FailureAtAnyPageLeavesTheIndexAsItWas) {
    // 262144 floats are 1 MiB. The 3 entries added first and the 26 of the batch make 29, more
    // than the 7 + 15 = 22 that two pages hold, so the batch has to go on to a third vector page.
    std::size_t const wide = 262144, count = 26;
    index_dense_config_t config;
    config.connectivity = 3;
    config.expansion_add = 4;
    index_t index = make_index(wide, metric_kind_t::l2sq_k, config, 4);
    for (std::size_t i = 0; i != 3; ++i) {
        std::vector<float> const values = vector_of(i, wide);
        ASSERT_FALSE(index.add(i, values.data()).error);
    }
    std::vector<float> rows(count * wide);
    for (std::size_t i = 0; i != count; ++i) {
        std::vector<float> const values = vector_of(10 + i, wide);
        std::copy(values.begin(), values.end(), rows.begin() + i * wide);
    }
    std::vector<std::uint64_t> const keys = keys_from(100, count);
    bytes_t const before = stream_of(index);
    std::size_t failures = 0;
    for (std::size_t pages = 0;; ++pages) {
        ASSERT_LT(pages, 10u) << "a batch this small needs few pages";
        // Allows this many new pages during the batch: 0 refuses the first one, and each pass lets
        // the batch get one page further until it has all it needs.
        quorvex::detail::map_pages_left = pages;
        quorvex::error_t added = index.add_batch<float>(keys.data(), rows.data(), count, wide * sizeof(float), 2);
        // Lifted before the result is looked at, so that the limit applies to the batch alone and
        // not to the checks that follow.
        quorvex::detail::map_pages_left = std::numeric_limits<std::size_t>::max();
        if (!added)
            break;
        ++failures;
        EXPECT_STREQ(added.release(), "Out of memory!") << pages;
        EXPECT_TRUE(stream_of(index) == before) << pages;
        EXPECT_FALSE(index.contains(100));
    }
    EXPECT_GE(failures, 2u);
    EXPECT_EQ(index.size(), 3 + count);
    std::vector<float> got(wide);
    // Key 105 belongs to row 5. Reading it back shows that the batch which finally succeeded
    // stored proper vectors after the failed attempts on the same index.
    ASSERT_EQ(index.get(105, got.data()), 1u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), rows.begin() + 5 * wide));
}

// Recall@10 against exact search, beside the same vectors added one by one.
TEST(DenseBatchAdd, RecallMatchesSingleAdditions) {
    std::size_t const count = 6000, queries = 200, k = 10, dims = 16;
    // The last 200 rows are the queries. They come from the same clusters as the stored rows but
    // are not in the index, so no query can simply find itself.
    std::vector<float> const rows = mixture(count + queries, dims, 31);
    std::vector<std::uint64_t> const keys = keys_from(0, count);
    index_dense_config_t config;
    config.connectivity = 8;
    config.expansion_add = 64;
    config.expansion_search = 32;
    auto const recall = [&](index_t const& index) {
        std::size_t hits = 0;
        for (std::size_t q = 0; q != queries; ++q) {
            float const* query = rows.data() + (count + q) * dims;
            // Pairs sort by distance and then by position, which settles ties the same way each
            // time. Positions can be compared with found keys because the keys start at 0.
            std::vector<std::pair<float, std::uint64_t>> exact(count);
            for (std::size_t i = 0; i != count; ++i)
                exact[i] = {index.metric()(reinterpret_cast<std::byte const*>(query),
                                           reinterpret_cast<std::byte const*>(rows.data() + i * dims)),
                            i};
            std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
            std::vector<std::uint64_t> const found = keys_near(index, query, k);
            for (std::size_t j = 0; j != k; ++j)
                hits += std::count(found.begin(), found.end(), exact[j].second);
        }
        // The share of the 200 * 10 = 2000 exact neighbours that the search found. A search that
        // returns fewer than ten keys loses the missing ones as misses.
        return double(hits) / double(queries * k);
    };
    index_t one_by_one = make_index(dims, metric_kind_t::l2sq_k, config, count);
    for (std::size_t i = 0; i != count; ++i)
        ASSERT_FALSE(one_by_one.add(keys[i], rows.data() + i * dims).error);
    index_t batched = make_index(dims, metric_kind_t::l2sq_k, config, count);
    ASSERT_FALSE(batched.add_batch<float>(keys.data(), rows.data(), count, dims * sizeof(float), 4));
    double const single = recall(one_by_one), batch = recall(batched);
    std::printf("recall@10: one by one %.4f, batch %.4f\n", single, batch);
    EXPECT_GT(batch, 0.9);
    // The margin of 0.01 is 20 of the 2000 neighbours.
    EXPECT_GT(batch, single - 0.01) << "one by one " << single;
}

TEST(DenseBatchAdd, CompactionEqualsAFreshBatchOfTheLiveEntriesOnAnyThreadCount) {
    start_t const& start = starts[2];
    std::vector<float> const rows = mixture(start.added_one_by_one, dimensions, 3);
    std::vector<std::uint64_t> live_keys;
    std::vector<float> live_rows;
    // Gathers the 225 entries that `started` leaves live, in the order they were added, which is
    // the order the fresh batch must receive them in to build the same graph.
    for (std::size_t i = 0; i != start.added_one_by_one; ++i)
        if (i % start.removed_every != 0) {
            live_keys.push_back(i);
            live_rows.insert(live_rows.end(), rows.begin() + i * dimensions, rows.begin() + (i + 1) * dimensions);
        }
    // Going through `started` with no entries gives the fresh index the same configuration as the
    // compacted one, without which the streams could not be equal.
    index_t fresh = started({"fresh", false, 0, 0});
    ASSERT_FALSE(fresh.add_batch<float>(live_keys.data(), live_rows.data(), live_keys.size(),
                                        dimensions * sizeof(float), 1));
    bytes_t const expected = stream_of(fresh);
    for (std::size_t threads : {1, 3, 8}) {
        index_t index = started(start);
        quorvex::compaction_result_t compacted = index.compact(threads);
        ASSERT_FALSE(compacted.error) << compacted.error.release();
        EXPECT_TRUE(stream_of(index) == expected) << threads << " threads";
    }
}

TEST(DenseBatchAdd, ReservesTheSlotsItStoresWhileReservationKeepsItsRule) {
    std::size_t const count = 1500;
    std::vector<float> const rows = mixture(count + 40, dimensions, 13);
    std::vector<std::uint64_t> const keys = keys_from(10000, count + 40);
    // Neither start has removed entries, so slots and live entries are equally many and both
    // checks below can use `slots_before`.
    for (start_t const& start : {starts[0], starts[1]}) {
        index_t index = started(start);
        std::size_t const slots_before = index.graph()->size();
        ASSERT_FALSE(index.add_batch<float>(keys.data(), rows.data(), count, dimensions * sizeof(float), 2));
        // The slot tables hold the batch and no more, not the key table's
        // power of two above 3/2 of it.
        EXPECT_EQ(index.capacity(), slots_before + count) << start.name;
        EXPECT_EQ(index.size(), slots_before + count) << start.name;

        // The next addition of one vector finds the index full and reserves
        // by the documented rule.
        ASSERT_TRUE(index.try_reserve({2 * index.capacity(), 1, 1}));
        // Both starts end at the same number: 1500 doubled is 3000, and 3/2 of that is 4500; 1800
        // doubled is 3600, which gives 5400. The next power of two is 8192 for both.
        EXPECT_EQ(index.capacity(), 8192u) << start.name;
        quorvex::add_result_t added = index.add(keys[count], rows.data() + count * dimensions);
        EXPECT_FALSE(added.error) << added.error.release();
    }
}

// A tool that observes the batch's phases sees every round and a time for
// each phase no larger than its threads could spend in it, and observing
// changes nothing in what the batch builds.
TEST(DenseBatchAdd, AnObservedProfileAccountsForEveryRoundWithoutChangingTheGraph) {
    std::size_t const count = 1200, threads = 3;
    std::vector<float> const rows = mixture(count, dimensions, 31);
    std::vector<std::uint64_t> const keys = keys_from(30000, count);
    bytes_t unobserved;
    quorvex::batch_profile_t profile;
    std::size_t rounds = 0;
    // The run without an observer comes first. It provides the reference stream and shows that the
    // profile stays untouched while it is not registered.
    for (bool observed : {false, true}) {
        index_t index = started(starts[1]);
        quorvex::observe_batch_profile(observed ? &profile : nullptr);
        quorvex::error_t added =
            index.add_batch<float>(keys.data(), rows.data(), count, dimensions * sizeof(float), threads,
                                   [&](std::size_t) noexcept { return ++rounds, true; });
        // Unregistered before the ASSERT below, which may leave the test and destroy `profile`
        // while the observer still pointed to it.
        quorvex::observe_batch_profile(nullptr);
        ASSERT_FALSE(added) << added.release();
        if (!observed) {
            unobserved = stream_of(index);
            EXPECT_EQ(profile.batches.load(), 0u);
            // The callback counts in both runs, so the count starts again here to cover just the
            // observed batch.
            rounds = 0;
            continue;
        }
        EXPECT_TRUE(stream_of(index) == unobserved);
    }
    EXPECT_EQ(profile.batches.load(), 1u);
    EXPECT_EQ(profile.elements.load(), count);
    EXPECT_EQ(profile.threads.load(), threads);
    EXPECT_EQ(profile.rounds.load(), rounds);
    std::uint64_t walls = 0;
    for (std::size_t phase = 0; phase != quorvex::batch_profile_t::phases_k; ++phase) {
        std::uint64_t const wall = profile.wall_nanoseconds[phase].load();
        std::uint64_t const busy = profile.busy_nanoseconds[phase].load();
        // Three threads can be busy for at most three times the wall time of a phase.
        EXPECT_LE(busy, wall * threads) << phase;
        walls += wall;
    }
    EXPECT_GT(profile.busy_nanoseconds[quorvex::batch_profile_t::search_k].load(), 0u);
    // The phases must not overlap or be counted twice, or their wall times could add up to more
    // than the total.
    EXPECT_LE(walls, profile.total_nanoseconds.load());
}

// A batch much smaller than the graph it joins finds the members that chose
// a node by bisection rather than through a table of every slot: the same
// bytes on any thread count there too.
TEST(DenseBatchAdd, ASmallBatchIntoALargeIndexIsTheSameOnAnyThreadCount) {
    // 2400 entries against a batch of 150 make the graph 16 times the size of the batch.
    start_t const large{"large", false, 2400, 0};
    std::size_t const count = 150;
    std::vector<float> const rows = mixture(count, dimensions, 41);
    std::vector<std::uint64_t> const keys = keys_from(50000, count);
    bytes_t first_stream;
    for (std::size_t threads : {1, 3, 8}) {
        index_t index = started(large);
        bytes_t const before = stream_of(index);
        quorvex::error_t added =
            index.add_batch<float>(keys.data(), rows.data(), count, dimensions * sizeof(float), threads);
        ASSERT_FALSE(added) << added.release();
        bytes_t const stream = stream_of(index);
        // Without this check, a batch that added nothing would pass, since its streams would also
        // be equal on all thread counts.
        EXPECT_FALSE(stream == before);
        if (first_stream.empty())
            first_stream = stream;
        else
            EXPECT_TRUE(stream == first_stream) << threads << " threads";
    }
}
