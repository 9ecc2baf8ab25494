/*
 * Checks the approximate codes that an index trains from its own vectors while it is being built,
 * and that additions then use to choose links. The first four tests go through a whole index: a
 * helper adds rows one at a time with codes on or off, and the results are compared by recall, by
 * saved bytes or by the number of vectors trained on. The concurrent test lets eight threads race
 * through the training inside an index, and the last one drives the code store directly against a
 * bare vector store. Row i is stored under key 1000 + i in the helpers, and the recall count
 * relies on that.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/build_codes.hpp"
#include "engine/dense/dense_test_index.hpp"
#include "engine/dense/dense_verification.hpp"
#include "engine/metrics/kernel_test_support.hpp"
#include "random_vectors.hpp"

namespace {

using namespace dense_test;
using quorvex::build_codes_t;
using quorvex::traversal_t;

// Long enough for codes to be trained; the test of short vectors expects none at 31 dimensions.
constexpr std::size_t dims = 48;
constexpr std::size_t trained_rows = build_codes_t::training_rows;

/// Rows in `clusters` clusters of spread `spread` around centres spread 4.
std::vector<float> clustered(std::size_t count, std::size_t clusters, unsigned seed, float spread) {
    std::vector<float> const centres = random_vectors(clusters, dims, seed);
    // The noise takes the next seed so that it does not repeat the draws behind the centres.
    std::vector<float> rows = random_vectors(count, dims, seed + 1);
    // Row i belongs to cluster i % clusters, so the clusters arrive interleaved rather than one
    // after another: with 3 clusters, rows 0, 3 and 6 share a centre, and 3000 rows put 1000 in
    // each.
    for (std::size_t i = 0; i != count; ++i)
        for (std::size_t d = 0; d != dims; ++d)
            rows[i * dims + d] = 4 * centres[(i % clusters) * dims + d] + spread * rows[i * dims + d];
    return rows;
}

/// A grid of `side` x `side` points in the first two dimensions, the rest 0:
/// every point has four neighbours at the same distance.
std::vector<float> grid(std::size_t side) {
    std::vector<float> rows(side * side * dims, 0.0f);
    // Rows run along the first dimension first: with side 50, row 120 is the point (20, 2).
    for (std::size_t i = 0; i != side * side; ++i) {
        rows[i * dims] = float(i % side);
        rows[i * dims + 1] = float(i / side);
    }
    return rows;
}

// An index together with the float rows it was built from, which recall is measured against. The
// member order matters, because the helper below fills the first two by position.
struct built_t {
    index_t index;
    std::vector<float> rows;
    std::size_t trained = 0;
};

/// `rows` added one at a time on one thread, keys 1000 + row, with the
/// additions' codes on or off.
built_t added_singly(metric_kind_t metric, std::vector<float> rows, bool codes,
                     scalar_kind_t kind = scalar_kind_t::f32_k) {
    // Counted before the rows are moved into the result, since the moved-from vector is empty
    // afterwards.
    std::size_t const count = rows.size() / dims;
    built_t made{make_index(dims, {}, kind, metric), std::move(rows)};
    // Set before the first addition, so that the whole graph is linked under one setting.
    EXPECT_TRUE(made.index.change_build_codes(codes));
    EXPECT_TRUE(made.index.try_reserve({count, 1, 1}));
    for (std::size_t i = 0; i != count; ++i) {
        expect_added(made.index.add(1000 + i, made.rows.data() + i * dims));
        // Training belongs to the start of the next addition: with exactly trained_rows vectors
        // stored the count must still be 0, and row number trained_rows is the one that sets it
        // off. With codes off it is 0 anyway.
        if (i + 1 == trained_rows) {
            EXPECT_EQ(made.index.build_codes_trained_count(), 0u) << "trained before the addition after them";
        }
    }
    made.trained = made.index.build_codes_trained_count();
    return made;
}

/// Share of the exact 10 nearest of `queries` that searches at `expansion`
/// find, the nearest measured on the rows as given.
double recall_of(index_t& index, std::vector<float> const& rows, std::vector<float> const& queries,
                 std::size_t expansion) {
    // This changes the index and stays in force after the return, so each call sets its own
    // expansion.
    index.change_expansion_search(expansion);
    // Distances are taken in f32 whatever the index stores, so an f16 index is also charged for
    // what its rounding costs.
    metric_punned_t const metric = metric_punned_t::builtin(dims, index.metric().metric_kind(), scalar_kind_t::f32_k);
    std::size_t hits = 0, asked = 0;
    for (std::size_t q = 0; q != queries.size() / dims; ++q) {
        float const* query = queries.data() + q * dims;
        // Pairs of distance and key sort by distance, then by the smaller key. A search that
        // returns an equally distant row with a larger key therefore counts as a miss, for both
        // kinds of build alike.
        std::vector<std::pair<float, std::uint64_t>> all;
        for (std::size_t i = 0; i != rows.size() / dims; ++i)
            all.push_back({metric(query, rows.data() + i * dims), 1000 + i});
        // Needs at least ten rows; with fewer, the middle iterator would lie past the end.
        std::partial_sort(all.begin(), all.begin() + 10, all.end());
        for (std::uint64_t key : keys_near(index, query, 10))
            for (std::size_t i = 0; i != 10; ++i)
                hits += all[i].second == key;
        // Ten are asked for even when the search returns fewer, so missing results lower the
        // recall. Without queries the quotient below would be 0 / 0, not a number.
        asked += 10;
    }
    return double(hits) / double(asked);
}

/// Builds on one thread give the thread checker nothing to see, at fifty
/// times their cost.
#if defined(__SANITIZE_THREAD__)
#define SKIP_SINGLE_THREADED_BUILDS() GTEST_SKIP() << "single-threaded builds under the thread checker"
#else
// Expands to an expression that does nothing, so the macro still reads as a statement with its
// semicolon.
#define SKIP_SINGLE_THREADED_BUILDS() static_cast<void>(0)
#endif

std::vector<unsigned char> saved(index_t const& index) {
    std::vector<unsigned char> stream(index.serialized_length());
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_FALSE(index.save_to_buffer(stream.data(), stream.size()).error);
    return stream;
}

// Builds two indexes from the same rows in the same order, one linking on codes and one on exact
// distances, and asks both the same queries. With 100 queries for 10 neighbours there are 1000
// possible hits, so the tolerance of 0.002 lets the codes lose about two of them.
TEST(BuildCodes, SingleAdditionsOnThemLinkAsWellAsExactOnes) {
    SKIP_SINGLE_THREADED_BUILDS();
    struct case_t {
        char const* name;
        metric_kind_t metric;
        std::vector<float> rows;
        scalar_kind_t kind = scalar_kind_t::f32_k;
    };
    case_t const cases[] = {
        {"random, l2sq", metric_kind_t::l2sq_k, random_vectors(3000, dims, 61)},
        {"random, cos", metric_kind_t::cos_k, random_vectors(3000, dims, 62)},
        {"random, ip", metric_kind_t::ip_k, random_vectors(3000, dims, 63)},
        {"random, l2sq, f16", metric_kind_t::l2sq_k, random_vectors(3000, dims, 68), scalar_kind_t::f16_k},
        {"tight clusters, l2sq", metric_kind_t::l2sq_k, clustered(3000, 20, 64, 0.01f)},
        {"tight clusters, cos", metric_kind_t::cos_k, clustered(3000, 20, 65, 0.01f)},
        // Clusters larger than the beam, their points closer together than
        // the codes resolve.
        {"clusters finer than the codes", metric_kind_t::l2sq_k, clustered(3000, 3, 66, 0.002f)},
        {"grid", metric_kind_t::l2sq_k, grid(50)},
    };
    for (case_t const& c : cases) {
        built_t const exact = added_singly(c.metric, c.rows, false, c.kind);
        built_t on_codes = added_singly(c.metric, c.rows, true, c.kind);
        // These two checks show that the builds really differed; had the codes never been trained,
        // the recall comparison would pass without testing anything.
        EXPECT_EQ(exact.trained, 0u) << c.name;
        EXPECT_EQ(on_codes.trained, trained_rows) << c.name;
        // Queries near stored rows, as most searches of such data are.
        std::size_t const count = c.rows.size() / dims;
        std::vector<float> queries;
        std::vector<float> const noise = random_vectors(100, dims, 67);
        // Steps of 29 spread the queries over the rows without repeating one. In 3000 rows the
        // last is row 99 * 29 = 2871; in the grid's 2500, query 87 wraps round from 2523 to row
        // 23.
        for (std::size_t q = 0; q != 100; ++q)
            for (std::size_t d = 0; d != dims; ++d)
                queries.push_back(c.rows[(q * 29 % count) * dims + d] + 0.001f * noise[q * dims + d]);
        // Expansion 10 is no wider than the number of neighbours asked for, so poor links show
        // there first.
        for (std::size_t expansion : {10, 32, 64}) {
            double const walked = recall_of(on_codes.index, on_codes.rows, queries, expansion);
            double const measured = recall_of(const_cast<index_t&>(exact.index), exact.rows, queries, expansion);
            EXPECT_GE(walked, measured - 0.002) << c.name << ", expansion " << expansion;
        }
    }
}

TEST(BuildCodes, SavedStreamsAreTheSameOnEveryKernelSetAndHoldNoCodes) {
    SKIP_SINGLE_THREADED_BUILDS();
    std::vector<float> const rows = random_vectors(1600, dims, 71);
    for (metric_kind_t metric : {metric_kind_t::l2sq_k, metric_kind_t::cos_k}) {
        auto const stream_of = [&] { return saved(added_singly(metric, rows, true).index); };
        // The lambda confines the scope to this one build and save, so the serial kernels are no
        // longer forced when the loop below selects other sets.
        std::vector<unsigned char> const serial = [&] {
            kernel_test::kernel_scope_t scope("serial");
            return stream_of();
        }();
        for (kernel_test::kernel_target_t const& set : kernel_test::wide_sets()) {
            kernel_test::kernel_scope_t scope(set);
            EXPECT_TRUE(stream_of() == serial) << set;
        }
        // The codes chose other candidates than the exact walk, in a stream
        // of the same length: the codes are not in it.
        std::vector<unsigned char> const exact = saved(added_singly(metric, rows, false).index);
        EXPECT_EQ(exact.size(), serial.size());
        EXPECT_FALSE(exact == serial);

        // A loaded index trains again at its first addition, on every vector.
        index_t loaded = make_index(dims, {}, scalar_kind_t::f32_k, metric);
        ASSERT_FALSE(loaded.load_from_buffer(serial.data(), serial.size()).error);
        EXPECT_EQ(loaded.build_codes_trained_count(), 0u);
        // Room for the 1600 loaded vectors and the one addition that triggers the training.
        ASSERT_TRUE(loaded.try_reserve({1601, 1, 1}));
        expect_added(loaded.add(99, rows.data()));
        // The count is 1600 and not 1601, because the training comes before the new vector is
        // published.
        EXPECT_EQ(loaded.build_codes_trained_count(), 1600u);
    }
}

TEST(BuildCodes, SwitchingOffOrToTheSq8TraversalReleasesThem) {
    std::vector<float> const rows = random_vectors(1200, dims, 72);
    built_t made = added_singly(metric_kind_t::l2sq_k, rows, true);
    ASSERT_EQ(made.trained, trained_rows);
    // Taken while trained codes are held, as the mark that the memory use must fall below once
    // they are released.
    std::size_t const with_codes = made.index.memory_usage();
    // The sq8 traversal's codes serve the additions, and the exact traversal
    // gets codes of its own again, trained at the next addition.
    ASSERT_FALSE(made.index.change_traversal(traversal_t::sq8_k));
    EXPECT_EQ(made.index.build_codes_trained_count(), 0u);
    ASSERT_FALSE(made.index.change_traversal(traversal_t::exact_k));
    EXPECT_EQ(made.index.build_codes_trained_count(), 0u);
    // The index was reserved for exactly its 1200 rows, so the next addition needs more room.
    ASSERT_TRUE(made.index.try_reserve({1300, 1, 1}));
    expect_added(made.index.add(5000, rows.data()));
    EXPECT_EQ(made.index.build_codes_trained_count(), 1200u);
    EXPECT_TRUE(made.index.change_build_codes(false));
    EXPECT_FALSE(made.index.build_codes());
    EXPECT_EQ(made.index.build_codes_trained_count(), 0u);
    // Still smaller although the index has meanwhile grown from 1200 to 1300 reserved slots, so
    // the release must outweigh that growth.
    EXPECT_LT(made.index.memory_usage(), with_codes);
    // Off stays off through additions, compaction and a reservation.
    expect_added(made.index.add(5001, rows.data() + dims));
    ASSERT_FALSE(made.index.compact(1).error);
    ASSERT_TRUE(made.index.try_reserve({1400, 1, 1}));
    expect_added(made.index.add(5002, rows.data() + 2 * dims));
    EXPECT_FALSE(made.index.build_codes());
    EXPECT_EQ(made.index.build_codes_trained_count(), 0u);
}

TEST(BuildCodes, UncoveredMetricsAndShortVectorsWalkExactly) {
    struct case_t {
        char const* name;
        std::size_t dimensions;
        metric_kind_t metric;
        scalar_kind_t kind;
    };
    // Each case breaks one condition and keeps the others: too few dimensions under a covered
    // metric and kind, then a metric and a scalar kind without codes at 64 dimensions.
    case_t const cases[] = {
        {"l2sq below 32 dimensions", 31, metric_kind_t::l2sq_k, scalar_kind_t::f32_k},
        {"manhattan", 64, metric_kind_t::manhattan_k, scalar_kind_t::f32_k},
        {"i8 vectors", 64, metric_kind_t::l2sq_k, scalar_kind_t::i8_k},
    };
    for (case_t const& c : cases) {
        index_t index = make_index(c.dimensions, {}, c.kind, c.metric);
        // Ten additions go past the point where training would fall due, so a count of 0 means it
        // was declined and not merely early.
        ASSERT_TRUE(index.try_reserve({trained_rows + 10, 1, 1}));
        std::vector<float> const rows = random_vectors(trained_rows + 10, c.dimensions, 73);
        for (std::size_t i = 0; i != trained_rows + 10; ++i)
            expect_added(index.add(i, rows.data() + i * c.dimensions));
        EXPECT_EQ(index.build_codes_trained_count(), 0u) << c.name;
    }
}

TEST(BuildCodes, ConcurrentAdditionsTrainOnceAndFindThemselves) {
    constexpr std::size_t workers = 8, count = 3 * trained_rows;
    std::vector<float> const rows = clustered(count, 12, 75, 0.05f);
    index_t index = make_index(dims);
    ASSERT_TRUE(index.try_reserve({count, workers, workers}));
    // Hands each row number to one worker, so no key is added twice.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker != workers; ++worker)
        threads.emplace_back([&] {
            // At row 97 a worker removes key 1047, which is row 47. Another worker may not have
            // finished adding that row, so a failed removal is expected and its error dismissed.
            // Row 0 is left out because there is no row 50 places before it.
            for (std::size_t i; (i = next.fetch_add(1)) < count;) {
                // Removals and reused slots beside the training.
                if (i % 97 == 0 && i >= 50)
                    index.remove(1000 + i - 50).error.dismiss();
                expect_added(index.add(1000 + i, rows.data() + i * dims));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // The training sees the vectors published by then: all but those of the
    // other additions still linking.
    EXPECT_GE(index.build_codes_trained_count(), trained_rows - workers);
    // A count below twice the threshold, out of three times as many rows, shows that the codes
    // came from one early training and were not trained again near the end.
    EXPECT_LT(index.build_codes_trained_count(), 2 * trained_rows);
    quorvex::verification_result_t verified = index.verify(nullptr, [](quorvex::fault_t const&) noexcept {});
    EXPECT_EQ(verified.error.release(), nullptr);
    EXPECT_EQ(verified.faults, 0u);
    std::size_t found = 0, stored = 0;
    for (std::size_t i = 0; i != count; ++i) {
        // Rows whose removal succeeded are left out of both counts.
        if (!index.contains(1000 + i))
            continue;
        ++stored;
        std::vector<std::uint64_t> const near = keys_near(index, rows.data() + i * dims, 1);
        found += !near.empty() && near[0] == 1000 + i;
    }
    // The graph search is approximate, so one stored row in a hundred may fail to come back as its
    // own nearest.
    EXPECT_GE(double(found), 0.99 * double(stored));
}

TEST(BuildCodes, EveryVectorPublishedAroundTheTrainingGetsCodes) {
    using slot_t = build_codes_t::slot_t;
    std::size_t const slots = 4 * trained_rows;
    std::vector<float> const rows = random_vectors(slots, dims, 74);
    // The order in which threads meet the training differs from run to run, so the race is
    // repeated with a fresh store and fresh codes.
    for (int round = 0; round != 20; ++round) {
        quorvex::vector_store_t vectors;
        vectors.shape(dims * sizeof(float));
        ASSERT_TRUE(vectors.reserve(slots));
        build_codes_t codes;
        ASSERT_TRUE(codes.prepare(metric_punned_t::builtin(dims, metric_kind_t::l2sq_k, scalar_kind_t::f32_k),
                                  nullptr));
        constexpr std::size_t threads = 4;
        // The thread numbers passed to the codes below run from 0 to threads - 1, within what is
        // reserved here.
        ASSERT_TRUE(codes.reserve(slots, threads));
        std::atomic<std::size_t> next{0};
        // Each thread stores vectors as an addition does, and trains when due.
        auto const add = [&](std::size_t thread) {
            for (std::size_t slot; (slot = next.fetch_add(1)) < slots;) {
                // The bound is read when the training asks for it and capped, because threads that
                // find no slot left still advance the counter, up to slots + 4. It also covers
                // slots claimed but not yet published.
                codes.train_when_due(vectors, [&] { return (std::min)(next.load(), slots); }, thread);
                // Read once, before the vector is published, and used for the choice below. If it
                // is false, the training may finish at any moment from here on, with or without
                // this vector among those it saw.
                bool const ready = codes.ready();
                std::byte* block = vectors.allocate_block();
                std::memcpy(block, rows.data() + slot * dims, dims * sizeof(float));
                vectors.publish(static_cast<slot_t>(slot), block);
                if (ready) {
                    // The codes are written into their block before it is published, so a reader
                    // of the slot does not meet them half filled.
                    std::byte* own = codes.allocate_block();
                    codes.encode(block, own, thread);
                    codes.publish(static_cast<slot_t>(slot), own);
                } else {
                    // Runs after the vector is published and has to leave the slot coded whichever
                    // way the race with the training went.
                    codes.code_late(static_cast<slot_t>(slot), block, thread);
                }
            }
        };
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t != threads; ++t)
            workers.emplace_back(add, t);
        for (std::thread& worker : workers)
            worker.join();
        ASSERT_TRUE(codes.ready());
        quorvex::code_proxy_t const proxy = codes.proxy();
        // One byte per dimension. Its contents do not matter, as the loop only asks whether a slot
        // yields a finite distance, which one without codes would not.
        std::vector<std::byte> query(dims);
        for (std::size_t slot = 0; slot != slots; ++slot)
            ASSERT_TRUE(std::isfinite(proxy(query.data(), static_cast<slot_t>(slot))))
                << "slot " << slot << " of round " << round << " has no codes";
    }
}

} // namespace
