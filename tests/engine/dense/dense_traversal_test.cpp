/*
 * Checks the sq8 traversal of the dense index, in which a search picks candidates on trained codes
 * while the distances it returns are those of the exact metric. The helpers build an index from
 * random or clustered rows, by batch or one at a time, and give row i the key 1000 + i, so a found
 * key leads back to its vector. Results are then held against a brute-force ranking, against an
 * index built without codes, or against a build under another kernel set. When the codes are asked
 * for matters throughout: on an empty index they stay untrained until a batch, a load or a second
 * request trains them.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/dense_test_index.hpp"
#include "engine/metrics/kernel_test_support.hpp"
#include "random_vectors.hpp"

namespace {

using namespace dense_test;
using quorvex::traversal_t;

// Row width assumed by brute_force, tight_clusters, added_singly and recall_of, which find row i
// at offset i * dims. Only filled and the kernel set test work with another width, and they do not
// call those helpers.
constexpr std::size_t dims = 24;

/// An index of `count` random vectors in slot order, its keys 1000 + row.
struct filled_t {
    index_t index;
    std::vector<float> rows;
    /// Distances the additions measured, on codes and exactly.
    std::size_t measured = 0;
};

// Builds by one batch. The traversal is chosen while the index is still empty, so it is the batch
// that trains the codes, on all `count` rows. Expectations are of the EXPECT kind because gtest's
// ASSERT macros need a function returning void.
filled_t filled(metric_kind_t metric, std::size_t count, traversal_t traversal, unsigned seed = 7,
                std::size_t dimensions = dims) {
    filled_t made{make_index(dimensions, {}, scalar_kind_t::f32_k, metric),
                  test_support::random_vectors(count, dimensions, seed)};
    EXPECT_TRUE(made.index.try_reserve({count, 1, 1}));
    if (traversal == traversal_t::sq8_k) {
        EXPECT_FALSE(made.index.change_traversal(traversal)) << "empty index";
    }
    std::vector<std::uint64_t> keys(count);
    for (std::size_t i = 0; i != count; ++i)
        keys[i] = 1000 + i;
    // The stride is in bytes, not elements: 24 floats of 4 bytes make 96.
    quorvex::error_t added =
        made.index.add_batch<float>(keys.data(), made.rows.data(), count, dimensions * sizeof(float), 2);
    EXPECT_FALSE(added) << added.release();
    return made;
}

/// (key, distance bits) of every result of `query`.
std::vector<std::pair<std::uint64_t, std::uint32_t>> answer(index_t const& index, float const* query, std::size_t k) {
    // Distances are returned as bit patterns so that comparing two answers demands identical
    // floats, with no tolerance and with 0 and -0 told apart.
    index_t::search_result_t result = index.search(query, k);
    EXPECT_FALSE(result.error);
    std::vector<std::uint64_t> keys(k);
    std::vector<float> distances(k);
    // Fewer than k results may be written, so only the first `written` entries of the two buffers
    // are read.
    std::size_t const written = result.dump_to(keys.data(), distances.data());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
    for (std::size_t i = 0; i != written; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &distances[i], sizeof bits);
        found.push_back({keys[i], bits});
    }
    return found;
}

/// The keys of the k nearest rows by the index's own metric, measured one by one.
std::vector<std::uint64_t> brute_force(index_t const& index, std::vector<float> const& rows, float const* query,
                                       std::size_t k) {
    // Pairs order by distance first and key second, so equal distances rank the smaller key first.
    // Keys are assumed to be 1000 + position in `rows`, and `rows` must hold at least k vectors,
    // since the last loop reads k entries unchecked.
    std::vector<std::pair<float, std::uint64_t>> all;
    for (std::size_t i = 0; i != rows.size() / dims; ++i)
        all.push_back({index.metric()(query, rows.data() + i * dims), 1000 + i});
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i != k; ++i)
        keys.push_back(all[i].second);
    return keys;
}

TEST(DenseTraversal, RefusesMetricsAndKindsWithoutCodes) {
    struct case_t {
        metric_kind_t metric;
        scalar_kind_t kind;
        std::size_t dimensions;
        // Null where the change must be accepted, otherwise the exact text of the refusal.
        char const* message;
    };
    case_t const cases[] = {
        {metric_kind_t::l2sq_k, scalar_kind_t::f32_k, 8, nullptr},
        {metric_kind_t::ip_k, scalar_kind_t::f64_k, 8, nullptr},
        {metric_kind_t::cos_k, scalar_kind_t::f16_k, 8, nullptr},
        {metric_kind_t::l2sq_k, scalar_kind_t::bf16_k, 8, nullptr},
        {metric_kind_t::pearson_k, scalar_kind_t::f32_k, 8, "The sq8 traversal covers the l2sq, ip and cos metrics only"},
        {metric_kind_t::haversine_k, scalar_kind_t::f32_k, 2, "The sq8 traversal covers the l2sq, ip and cos metrics only"},
        {metric_kind_t::hamming_k, scalar_kind_t::b1x8_k, 64, "The sq8 traversal covers the l2sq, ip and cos metrics only"},
        {metric_kind_t::l2sq_k, scalar_kind_t::i8_k, 8, "The sq8 traversal covers vectors of f64, f32, f16 and bf16 only"},
        {metric_kind_t::l2sq_k, scalar_kind_t::f32_k, 40000, "The sq8 traversal takes vectors of 1 to 32768 dimensions"},
    };
    for (case_t const& c : cases) {
        index_t index = make_index(c.dimensions, {}, c.kind, c.metric);
        quorvex::error_t changed = index.change_traversal(traversal_t::sq8_k);
        // Taken out once, ahead of the branch, because both outcomes inspect it. A refusal must
        // also leave the index on the exact traversal it started with.
        char const* message = changed.release();
        if (c.message) {
            ASSERT_NE(message, nullptr) << c.dimensions;
            EXPECT_STREQ(message, c.message);
            EXPECT_EQ(index.traversal(), traversal_t::exact_k);
        } else {
            EXPECT_EQ(message, nullptr) << message;
            EXPECT_EQ(index.traversal(), traversal_t::sq8_k);
        }
    }
}

TEST(DenseTraversal, Sq8RecallHoldsAndDistancesAreTheExactOnes) {
    for (metric_kind_t metric : {metric_kind_t::l2sq_k, metric_kind_t::ip_k, metric_kind_t::cos_k}) {
        filled_t made = filled(metric, 2000, traversal_t::sq8_k);
        ASSERT_EQ(made.index.traversal_trained_count(), 2000u);
        std::vector<float> const queries = test_support::random_vectors(50, dims, 99);
        std::size_t hits = 0;
        for (std::size_t q = 0; q != 50; ++q) {
            float const* query = queries.data() + q * dims;
            auto const found = answer(made.index, query, 10);
            ASSERT_EQ(found.size(), 10u);
            std::vector<std::uint64_t> const truth = brute_force(made.index, made.rows, query, 10);
            for (std::size_t i = 0; i != found.size(); ++i) {
                // Maps the key back to its row: key 1007 is row 7, whose floats start at 7 * 24 =
                // 168. Equal bits below show that the reported distance came from the metric on
                // the stored floats and not from the codes.
                float const exact = made.index.metric()(query, made.rows.data() + (found[i].first - 1000) * dims);
                std::uint32_t bits;
                std::memcpy(&bits, &exact, sizeof bits);
                EXPECT_EQ(found[i].second, bits) << "rank " << i;
                if (i != 0) {
                    float previous;
                    std::memcpy(&previous, &found[i - 1].second, sizeof previous);
                    EXPECT_LE(previous, exact) << "rank " << i;
                }
                // The keys in `truth` are distinct, so the count adds 0 or 1 for each result.
                hits += std::count(truth.begin(), truth.end(), found[i].first);
            }
        }
        // 50 queries of 10 results give 500 chances, so 450 hits are needed for each metric.
        EXPECT_GE(static_cast<double>(hits) / 500.0, 0.9) << static_cast<int>(metric);
    }
}

/// On every set, the fallbacks without the byte dot products included, and
/// at lengths below one register and across full ones with a tail.
TEST(DenseTraversal, ResultsAndSavedStreamsAreTheSameOnEveryKernelSet) {
    for (std::size_t dimensions : {dims, std::size_t(101)}) {
        std::vector<float> const queries = test_support::random_vectors(20, dimensions, 5);
        // Builds, searches and saves under whichever kernel scope the caller holds, so a
        // difference between sets in any of the three steps shows up in the returned pair.
        auto const run = [&](metric_kind_t metric) {
            filled_t made = filled(metric, 800, traversal_t::sq8_k, 7, dimensions);
            std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> answers;
            for (std::size_t q = 0; q != 20; ++q)
                answers.push_back(answer(made.index, queries.data() + q * dimensions, 10));
            std::vector<unsigned char> stream(made.index.serialized_length());
            EXPECT_FALSE(made.index.save_to_buffer(stream.data(), stream.size()).error);
            return std::make_pair(answers, stream);
        };
        for (metric_kind_t metric : {metric_kind_t::l2sq_k, metric_kind_t::cos_k}) {
            // Called on the spot so that its scope object is destroyed before the loop below
            // creates the next one.
            auto const serial = [&] {
                kernel_test::kernel_scope_t scope("serial");
                return run(metric);
            }();
            for (kernel_test::kernel_target_t const& set : kernel_test::code_sets()) {
                kernel_test::kernel_scope_t scope(set);
                // Compared inside EXPECT_TRUE, so a mismatch prints the set and the width and not
                // two whole streams.
                EXPECT_TRUE(run(metric) == serial) << set << ", " << dimensions << " dimensions";
            }
            // The codes change the walk only: what is saved is the exact build's.
            filled_t exact = filled(metric, 800, traversal_t::exact_k, 7, dimensions);
            // The streams match here for codes requested on an empty index and filled by a batch.
            // Adding rows singly after training does change the links, as the last test of the
            // file expects.
            std::vector<unsigned char> stream(exact.index.serialized_length());
            EXPECT_FALSE(exact.index.save_to_buffer(stream.data(), stream.size()).error);
            EXPECT_TRUE(stream == serial.second);
        }
    }
}

TEST(DenseTraversal, RemovalsFiltersViewsAndCompactionKeepTheWalk) {
    filled_t made = filled(metric_kind_t::l2sq_k, 1000, traversal_t::sq8_k);
    for (std::uint64_t key = 1000; key != 1100; ++key)
        ASSERT_FALSE(made.index.remove(key).error);
    std::vector<float> const queries = test_support::random_vectors(20, dims, 3);
    // The filter sees only the key; its second argument is the state pointer, passed as null
    // below.
    auto const even = [](std::uint64_t key, void*) noexcept -> int { return key % 2 == 0; };
    for (std::size_t q = 0; q != 20; ++q) {
        float const* query = queries.data() + q * dims;
        for (auto const& [key, bits] : answer(made.index, query, 10))
            EXPECT_GE(key, 1100u);
        index_t::search_result_t filtered = made.index.filtered_search(query, 10, even, nullptr);
        ASSERT_EQ(filtered.size(), 10u);
        for (std::size_t i = 0; i != filtered.size(); ++i)
            EXPECT_TRUE(filtered.key(i) % 2 == 0 && filtered.key(i) >= 1100);
    }

    // Declared before `viewed` and therefore destroyed after it, which keeps the bytes alive for
    // as long as the view exists.
    std::vector<unsigned char> stream(made.index.serialized_length());
    ASSERT_FALSE(made.index.save_to_buffer(stream.data(), stream.size()).error);
    index_t viewed = make_index(dims);
    // The traversal is set before the view and the load below, and both then train by themselves.
    // The count of 900 is the 1000 rows less the 100 removed, so removed vectors take no part in
    // training.
    ASSERT_FALSE(viewed.change_traversal(traversal_t::sq8_k));
    ASSERT_FALSE(viewed.view(quorvex::memory_mapped_file_t(reinterpret_cast<std::byte*>(stream.data()), stream.size()))
                     .error);
    index_t loaded = make_index(dims);
    ASSERT_FALSE(loaded.change_traversal(traversal_t::sq8_k));
    ASSERT_FALSE(loaded.load_from_buffer(stream.data(), stream.size()).error);
    EXPECT_EQ(viewed.traversal(), traversal_t::sq8_k);
    EXPECT_EQ(viewed.traversal_trained_count(), 900u);
    EXPECT_EQ(loaded.traversal_trained_count(), 900u);
    for (std::size_t q = 0; q != 20; ++q) {
        float const* query = queries.data() + q * dims;
        EXPECT_EQ(answer(viewed, query, 10), answer(made.index, query, 10));
        EXPECT_EQ(answer(loaded, query, 10), answer(made.index, query, 10));
    }

    // Runs after the comparisons above, which need `made` as it was when it was saved.
    ASSERT_FALSE(made.index.compact(2).error);
    EXPECT_EQ(made.index.traversal(), traversal_t::sq8_k);
    EXPECT_EQ(made.index.traversal_trained_count(), 900u);
    std::size_t hits = 0;
    // Drops the rows of the removed keys. brute_force numbers what it is given from 1000, so the
    // first live row comes back as 1000 although its key is 1100; adding 100 to each key corrects
    // that.
    std::vector<float> const live(made.rows.begin() + 100 * dims, made.rows.end());
    for (std::size_t q = 0; q != 20; ++q) {
        float const* query = queries.data() + q * dims;
        std::vector<std::uint64_t> truth = brute_force(made.index, live, query, 10);
        for (std::uint64_t& key : truth)
            key += 100;
        for (auto const& [key, bits] : answer(made.index, query, 10))
            hits += std::count(truth.begin(), truth.end(), key);
    }
    // 180 of 20 * 10 = 200, the same 0.9 share as in the recall test.
    EXPECT_GE(hits, 180u);
}

TEST(DenseTraversal, UntrainedCodesWalkExactlyUntilABatchTrainsThem) {
    index_t index = make_index(dims);
    ASSERT_TRUE(index.try_reserve({300, 1, 1}));
    ASSERT_FALSE(index.change_traversal(traversal_t::sq8_k));
    std::vector<float> const rows = test_support::random_vectors(300, dims, 11);
    for (std::size_t i = 0; i != 100; ++i)
        expect_added(index.add(1000 + i, rows.data() + i * dims));
    EXPECT_EQ(index.traversal_trained_count(), 0u);
    // Holds just the rows added so far; ranking all 300 would name keys the index does not have
    // yet.
    std::vector<float> const first(rows.begin(), rows.begin() + 100 * dims);
    EXPECT_EQ(keys_near(index, rows.data(), 5), brute_force(index, first, rows.data(), 5));

    // Asking again trains; a batch retrains only once the index holds twice
    // the vectors trained on.
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 100; i != 300; ++i)
        keys.push_back(1000 + i);
    ASSERT_FALSE(index.change_traversal(traversal_t::sq8_k));
    EXPECT_EQ(index.traversal_trained_count(), 100u);
    // Brings the index to 150 vectors, short of twice the 100 trained on, so the count stays. The
    // next batch brings it to 300, past 200, and the codes are trained again on all of them.
    ASSERT_FALSE(index.add_batch<float>(keys.data(), rows.data() + 100 * dims, 50, dims * sizeof(float), 1));
    EXPECT_EQ(index.traversal_trained_count(), 100u);
    ASSERT_FALSE(index.add_batch<float>(keys.data() + 50, rows.data() + 150 * dims, 150, dims * sizeof(float), 1));
    EXPECT_EQ(index.traversal_trained_count(), 300u);
    // The query is row 250 itself, at distance 0, so its own key must come first.
    EXPECT_EQ(keys_near(index, rows.data() + 250 * dims, 1).front(), 1250u);

    ASSERT_FALSE(index.change_traversal(traversal_t::exact_k));
    EXPECT_EQ(index.traversal(), traversal_t::exact_k);
    EXPECT_EQ(index.traversal_trained_count(), 0u);
}

TEST(DenseTraversal, RerankDepthBoundsTheCandidatesMeasuredExactly) {
    filled_t made = filled(metric_kind_t::l2sq_k, 1000, traversal_t::sq8_k);
    std::vector<float> const query = test_support::random_vectors(1, dims, 1);
    made.index.change_rerank_depth(3);
    EXPECT_EQ(made.index.rerank_depth(), 3u);
    // At least k are ranked, whatever the depth.
    EXPECT_EQ(answer(made.index, query.data(), 10).size(), 10u);
    // With 200 of the 1000 rows measured exactly, the ten nearest are expected to be among them,
    // and so the keys must match the brute-force ranking in order as well as in content.
    made.index.change_rerank_depth(200);
    EXPECT_EQ(keys_near(made.index, query.data(), 10), brute_force(made.index, made.rows, query.data(), 10));
}

} // namespace

namespace {

TEST(DenseTraversal, Sq8SearchesRunBesideAdditionsRemovalsAndSlotReuse) {
    constexpr std::size_t initial = 400, added = 400;
    filled_t made = filled(metric_kind_t::l2sq_k, initial, traversal_t::sq8_k);
    index_t& index = made.index;
    // Reserved before a thread starts, and no worker reserves again. The limit of 864 leaves 64 to
    // spare over the 800 vectors that are live at most.
    ASSERT_TRUE(index.try_reserve({initial + added + 64, 4, 4}));
    std::vector<float> const more = test_support::random_vectors(added, dims, 8);
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        for (std::size_t i = 0; i != added; ++i)
            expect_added(index.add(5000 + i, more.data() + i * dims));
    });
    // Removed keys come back in the freed slots, each with fresh codes.
    workers.emplace_back([&] {
        // Each key is removed and added back by the same thread, in that order, so at most one of
        // these keys is absent at a time and the final size is unaffected.
        for (std::uint64_t key = 1000; key != 1100; ++key) {
            EXPECT_FALSE(index.remove(key).error);
            expect_added(index.add(key, made.rows.data() + (key - 1000) * dims));
        }
    });
    // `searcher` is captured by value because the loop variable changes, and then ends, while the
    // threads still run.
    for (int searcher = 0; searcher != 2; ++searcher)
        workers.emplace_back([&, searcher] {
            for (std::size_t q = 0; q != 300; ++q) {
                // Steps through the first rows in a scattered order, offset by one between the two
                // threads: q = 60 for searcher 1 gives 421 % 400, row 21.
                float const* query = made.rows.data() + ((q * 7 + searcher) % initial) * dims;
                index_t::search_result_t result = index.search(query, 5);
                EXPECT_FALSE(result.error);
                // Uses < and not !=, so that a result of size 0 skips the loop instead of running
                // past its end.
                for (std::size_t i = 1; i < result.size(); ++i)
                    EXPECT_LE(result.distance(i - 1), result.distance(i));
            }
        });
    // Joined before the size is read and before the rows and the index, which the threads hold by
    // reference, go out of scope.
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(index.size(), initial + added);
    // Samples 11 of the added keys, rows 0, 37 and so on up to 370. The bound needs <, as 37 does
    // not divide 400.
    for (std::size_t i = 0; i < added; i += 37)
        EXPECT_EQ(keys_near(index, more.data() + i * dims, 1).front(), 5000 + i);
}

/// Rows in `clusters` tight clusters (spread `spread` around centres spread 4).
std::vector<float> tight_clusters(std::size_t count, std::size_t clusters, unsigned seed, float spread = 0.05f) {
    // Rows are dealt out in turn, row i to cluster i % clusters: 1500 rows make 100 per cluster
    // with 15 clusters and 500 with 3. The second seed differs so that the offsets do not repeat
    // the centres. `clusters` must not be 0.
    std::vector<float> const centres = test_support::random_vectors(clusters, dims, seed);
    std::vector<float> rows = test_support::random_vectors(count, dims, seed + 1);
    for (std::size_t i = 0; i != count; ++i)
        for (std::size_t d = 0; d != dims; ++d)
            rows[i * dims + d] = 4 * centres[(i % clusters) * dims + d] + spread * rows[i * dims + d];
    return rows;
}

/// `rows` added one at a time on one thread, keys 1000 + row; with
/// `on_codes`, the codes are trained on the first `trained` rows and the
/// rest search their candidates on them.
filled_t added_singly(metric_kind_t metric, std::vector<float> rows, bool on_codes, std::size_t trained) {
    // Counted before `rows` is moved into the result on the next line.
    std::size_t const count = rows.size() / dims;
    filled_t made{make_index(dims, {}, scalar_kind_t::f32_k, metric), std::move(rows)};
    EXPECT_TRUE(made.index.try_reserve({count, 1, 1}));
    for (std::size_t i = 0; i != count; ++i) {
        // The switch comes just before row `trained` is added, when the index holds exactly that
        // many vectors. A `trained` of 0 would ask on an empty index and train nothing, and one of
        // `count` or more would not be reached.
        if (on_codes && i == trained) {
            EXPECT_FALSE(made.index.change_traversal(traversal_t::sq8_k));
        }
        quorvex::add_result_t added = made.index.add(1000 + i, made.rows.data() + i * dims);
        // Read before the result is moved into expect_added.
        made.measured += added.distances_computed;
        expect_added(std::move(added));
    }
    // Back to exact searches, so that a later recall measures the quality of the links alone and
    // not that of the codes.
    EXPECT_FALSE(made.index.change_traversal(traversal_t::exact_k));
    return made;
}

/// Share of the exact 10 nearest that exact searches at `expansion` find
/// for `queries`.
double recall_of(index_t& index, std::vector<float> const& rows, std::vector<float> const& queries,
                 std::size_t expansion) {
    // The expansion stays changed on the index after the call, so each caller's value holds until
    // the next one sets its own.
    index.change_expansion_search(expansion);
    std::size_t hits = 0, asked = 0;
    for (std::size_t q = 0; q != queries.size() / dims; ++q) {
        float const* query = queries.data() + q * dims;
        std::vector<std::uint64_t> const truth = brute_force(index, rows, query, 10);
        for (std::uint64_t key : keys_near(index, query, 10))
            hits += std::count(truth.begin(), truth.end(), key);
        // Adds ten whatever the search returned, so a short result counts as misses. At least one
        // query is needed, or the share is 0 / 0.
        asked += 10;
    }
    return double(hits) / double(asked);
}

TEST(DenseTraversal, AdditionsSearchingOnCodesLinkAsWellAsExactOnes) {
    struct case_t {
        char const* name;
        metric_kind_t metric;
        std::vector<float> rows;
    };
    case_t const cases[] = {
        {"random, l2sq", metric_kind_t::l2sq_k, test_support::random_vectors(1500, dims, 41)},
        {"random, cos", metric_kind_t::cos_k, test_support::random_vectors(1500, dims, 42)},
        {"tight clusters, l2sq", metric_kind_t::l2sq_k, tight_clusters(1500, 15, 43)},
        {"tight clusters, cos", metric_kind_t::cos_k, tight_clusters(1500, 15, 44)},
        // Clusters larger than the beam, their points closer together than
        // the codes resolve: the codes alone cannot find a point's neighbours.
        {"clusters finer than the codes, l2sq", metric_kind_t::l2sq_k, tight_clusters(1500, 3, 47, 0.005f)},
        {"clusters finer than the codes, cos", metric_kind_t::cos_k, tight_clusters(1500, 3, 48, 0.005f)},
    };
    for (case_t const& c : cases) {
        // The same rows in the same order, without codes, give the baseline for both the recall
        // and the number of distances measured.
        filled_t exact = added_singly(c.metric, c.rows, false, 0);
        filled_t on_codes = added_singly(c.metric, c.rows, true, 300);
        // Queries near stored rows, as most searches of such data are.
        std::vector<float> queries(c.rows.begin(), c.rows.begin() + 100 * dims);
        std::vector<float> const noise = test_support::random_vectors(100, dims, 45);
        for (std::size_t i = 0; i != queries.size(); ++i)
            queries[i] += 0.01f * noise[i];
        for (std::size_t expansion : {10, 32}) {
            // Both indexes answer by exact search here, so the two shares differ only through
            // their links. With 100 queries of 10 neighbours, the tolerance of 0.005 allows 5 hits
            // fewer out of 1000.
            double const walked = recall_of(on_codes.index, on_codes.rows, queries, expansion);
            double const measured = recall_of(exact.index, exact.rows, queries, expansion);
            EXPECT_GE(walked, measured - 0.005) << c.name << ", expansion " << expansion;
        }
        // A level the codes cannot resolve is searched twice, codes and
        // exactly; a context that meets many such searches the next ones
        // exactly at once, and the additions measure little more than the
        // exact ones (code distances included; twice as many otherwise).
        EXPECT_LT(double(on_codes.measured), 1.25 * double(exact.measured)) << c.name;
    }
}

TEST(DenseTraversal, AdditionsSearchingOnCodesSaveTheSameStreamOnEveryKernelSet) {
    std::vector<float> const rows = test_support::random_vectors(600, dims, 46);
    for (metric_kind_t metric : {metric_kind_t::l2sq_k, metric_kind_t::cos_k}) {
        // Codes are trained at row 100, so the other 500 additions choose their links on them.
        // Adding on a single thread keeps the order of insertion fixed, which a byte-for-byte
        // comparison needs.
        auto const saved = [&] {
            filled_t made = added_singly(metric, rows, true, 100);
            std::vector<unsigned char> stream(made.index.serialized_length());
            EXPECT_FALSE(made.index.save_to_buffer(stream.data(), stream.size()).error);
            return stream;
        };
        std::vector<unsigned char> const serial = [&] {
            kernel_test::kernel_scope_t scope("serial");
            return saved();
        }();
        for (kernel_test::kernel_target_t const& set : kernel_test::code_sets()) {
            kernel_test::kernel_scope_t scope(set);
            EXPECT_TRUE(saved() == serial) << set;
        }
        // The codes chose other candidates than the exact walk would have.
        filled_t exact = added_singly(metric, rows, false, 0);
        std::vector<unsigned char> stream(exact.index.serialized_length());
        EXPECT_FALSE(exact.index.save_to_buffer(stream.data(), stream.size()).error);
        // Guards the comparison above: had the codes not influenced the links at all, the streams
        // would agree on each kernel set without testing the code kernels.
        EXPECT_FALSE(stream == serial);
    }
}

} // namespace
