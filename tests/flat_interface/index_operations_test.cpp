/*
 * These tests run the everyday operations on an index: adding, reading back, renaming, removing,
 * and plain, filtered and exact search. Most build an index through the shared test helper, whose
 * arguments are the dimensions, the capacity to reserve, whether a key may repeat, and the metric.
 * A recurring rule is what happens to the output arrays: a search that finds fewer than k results
 * fills the remaining cells with key zero and a fixed NaN, while a refused search leaves them
 * alone. Random data comes from fixed seeds, so a failure can be repeated.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"
#include "flat_test_index.hpp"

using flat_test::index_t;
using flat_test::random_vectors;

namespace {

// Gives the exact bit pattern of a distance. The filler for empty cells is a NaN, which compares
// unequal even to itself, so it can only be checked through its bits.
std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

} // namespace

TEST(FlatVectors, UnknownScalarKindsAreRefused) {
    index_t index(2, 10);
    float vector[2] = {1, 2};
    for (int kind : {0, 7}) {
        quorvex_error_t error = nullptr;
        quorvex_add(index.handle, 1, vector, static_cast<quorvex_scalar_kind_t>(kind), &error);
        EXPECT_STREQ(error, "Unknown scalar kind!");
        error = nullptr;
        EXPECT_EQ(quorvex_get(index.handle, 1, 1, vector, static_cast<quorvex_scalar_kind_t>(kind), &error), 0u);
        EXPECT_STREQ(error, "Unknown scalar kind!");
        // The presets must survive: a refused search writes nothing, unlike one that succeeds
        // without finding anything.
        quorvex_key_t keys[2] = {5, 5};
        quorvex_distance_t distances[2] = {3, 3};
        error = nullptr;
        EXPECT_EQ(quorvex_search(index.handle, vector, static_cast<quorvex_scalar_kind_t>(kind), 2, keys, distances,
                                 &error),
                  0u);
        EXPECT_STREQ(error, "Unknown scalar kind!");
        EXPECT_EQ(keys[0], 5u);
        EXPECT_EQ(distances[1], 3.0f);
    }
    // The refused additions must not have left an entry behind.
    EXPECT_EQ(quorvex_size(index.handle, nullptr), 0u);
}

TEST(FlatVectors, MixedKindsRoundTripThroughTheStoredPrecision) {
    index_t index(3, 10);
    double const added[3] = {0.1, 1.0 / 3.0, -2.5};
    quorvex_error_t error = nullptr;
    quorvex_add(index.handle, 5, added, quorvex_scalar_f64_k, &error);
    ASSERT_EQ(error, nullptr);
    double back[3];
    ASSERT_EQ(quorvex_get(index.handle, 5, 1, back, quorvex_scalar_f64_k, &error), 1u);
    // The index keeps binary32, so a double comes back rounded once. For 0.1 that is about
    // 0.10000000149, while -2.5 is exact in both kinds and returns unchanged.
    for (int d = 0; d != 3; ++d)
        EXPECT_EQ(back[d], double(float(added[d])));
    float as_f32[3];
    ASSERT_EQ(quorvex_get(index.handle, 5, 1, as_f32, quorvex_scalar_f32_k, &error), 1u);
    EXPECT_EQ(as_f32[1], float(1.0 / 3.0));
    // Asking for an absent key is not an error: it returns zero vectors and leaves the error null.
    EXPECT_EQ(quorvex_get(index.handle, 6, 1, back, quorvex_scalar_f64_k, &error), 0u);
    EXPECT_EQ(error, nullptr);
}

TEST(FlatVectors, RemoveRenameContainsCount) {
    // The third argument lets one key hold several vectors, which the two additions under key 1
    // need.
    index_t index(2, 10, true);
    float const a[2] = {1, 0}, b[2] = {0, 1};
    index.add(1, a);
    index.add(1, b);
    index.add(2, a);
    quorvex_error_t error = nullptr;
    EXPECT_EQ(quorvex_count(index.handle, 1, &error), 2u);
    EXPECT_TRUE(quorvex_contains(index.handle, 2, &error));
    // A rename moves every entry under the key and returns how many it moved, here both. It works
    // in place, so the removed count below stays at zero.
    EXPECT_EQ(quorvex_rename(index.handle, 1, 3, &error), 2u);
    EXPECT_FALSE(quorvex_contains(index.handle, 1, &error));
    EXPECT_EQ(quorvex_removed_count(index.handle, &error), 0u);
    // Removal also takes all entries of the key: of the three stored, two go and one is left. The
    // two slots are counted as removed until an addition takes them.
    EXPECT_EQ(quorvex_remove(index.handle, 3, &error), 2u);
    EXPECT_EQ(quorvex_size(index.handle, &error), 1u);
    EXPECT_EQ(quorvex_removed_count(index.handle, &error), 2u);
    index.add(4, b);
    EXPECT_EQ(quorvex_removed_count(index.handle, &error), 1u) << "an addition reuses a removed entry's slot";
    quorvex_clear(index.handle, &error);
    EXPECT_EQ(quorvex_size(index.handle, &error), 0u);
    EXPECT_EQ(quorvex_removed_count(index.handle, &error), 0u);
    // Clearing drops the entries but keeps the room. The 10 requested at the start had been
    // rounded up to 64.
    EXPECT_EQ(quorvex_capacity(index.handle, &error), 64u);
    EXPECT_EQ(error, nullptr);
}

TEST(FlatVectors, FullIndexAsksForAReservation) {
    // A request for one entry is rounded up to 64, so exactly 64 additions fit and the next one
    // must fail.
    index_t index(1, 1);
    for (std::size_t i = 0; i != 64; ++i) {
        float const value = float(i);
        index.add(i, &value);
    }
    float const value = 100;
    quorvex_error_t error = nullptr;
    quorvex_add(index.handle, 100, &value, quorvex_scalar_f32_k, &error);
    EXPECT_STREQ(error, "Reserve capacity ahead of insertions!");
    // The refused addition changed nothing; the index does not grow by itself.
    EXPECT_EQ(quorvex_size(index.handle, nullptr), 64u);
}

TEST(FlatSearch, EmptyIndexFillsEveryCell) {
    index_t index(2, 10, false, quorvex_metric_cos_k);
    float const query[2] = {1, 1};
    // Values other than the filler, so each cell can be seen to have been overwritten.
    quorvex_key_t keys[3] = {9, 9, 9};
    quorvex_distance_t distances[3] = {1, 1, 1};
    quorvex_error_t error = nullptr;
    EXPECT_EQ(quorvex_search(index.handle, query, quorvex_scalar_f32_k, 3, keys, distances, &error), 0u);
    for (int i = 0; i != 3; ++i) {
        EXPECT_EQ(keys[i], 0u);
        EXPECT_EQ(bits_of(distances[i]), 0x7FA00000u);
    }
    // Asking for zero neighbours is allowed and simply finds none.
    EXPECT_EQ(quorvex_search(index.handle, query, quorvex_scalar_f32_k, 0, keys, distances, &error), 0u);
    EXPECT_EQ(error, nullptr);
}

TEST(FlatSearch, KAboveTheSizeFillsTheRest) {
    index_t index(2, 10);
    std::vector<float> const values = random_vectors(5, 2, 1);
    for (std::size_t i = 0; i != 5; ++i)
        index.add(10 + i, values.data() + 2 * i);
    quorvex_key_t keys[8];
    quorvex_distance_t distances[8];
    quorvex_error_t error = "kept";
    // The query is the very vector stored under key 10, which must therefore come first. With five
    // entries and k of 8, three cells are left to fill.
    std::size_t const found = quorvex_search(index.handle, values.data(), quorvex_scalar_f32_k, 8, keys, distances, &error);
    EXPECT_EQ(found, 5u);
    EXPECT_STREQ(error, "kept");
    EXPECT_EQ(keys[0], 10u);
    // The set collapses duplicates, so a size of five proves that no entry was returned twice.
    std::set<quorvex_key_t> const distinct(keys, keys + 5);
    EXPECT_EQ(distinct.size(), 5u);
    for (int i = 5; i != 8; ++i) {
        EXPECT_EQ(keys[i], 0u);
        EXPECT_EQ(bits_of(distances[i]), 0x7FA00000u);
    }
}

namespace {
// Counts its calls through the state pointer, which the search passes on unchanged, and accepts
// even keys.
int accept_even(quorvex_key_t key, void* calls) {
    ++*static_cast<int*>(calls);
    return key % 2 == 0;
}
// Ignores its state, so the search can be given null for it.
int accept_none(quorvex_key_t, void*) { return 0; }
} // namespace

TEST(FlatSearch, FilterSelectsKeysAndStillWalksTheGraph) {
    index_t index(4, 300);
    std::vector<float> const values = random_vectors(200, 4, 2);
    for (std::size_t i = 0; i != 200; ++i)
        index.add(i, values.data() + 4 * i);
    quorvex_key_t keys[10];
    quorvex_distance_t distances[10];
    int calls = 0;
    quorvex_error_t error = nullptr;
    std::size_t const found = quorvex_filtered_search(index.handle, values.data() + 4, quorvex_scalar_f32_k, 10,
                                                      &accept_even, &calls, keys, distances, &error);
    EXPECT_EQ(found, 10u);
    for (std::size_t i = 0; i != found; ++i)
        EXPECT_EQ(keys[i] % 2, 0u);
    // More calls than results means the filter was also asked about keys it turned down, and the
    // walk went on past them. A search that filtered a finished list of ten nearest could return
    // fewer than ten.
    EXPECT_GT(calls, 10);
    EXPECT_EQ(quorvex_filtered_search(index.handle, values.data(), quorvex_scalar_f32_k, 10, &accept_none, nullptr,
                                      keys, distances, &error),
              0u);
    // With every key turned down, the last of the ten cells must hold the filler as well.
    EXPECT_EQ(bits_of(distances[9]), 0x7FA00000u);
    EXPECT_EQ(error, nullptr);
}

TEST(FlatSearch, DoubleQueryEqualsFloatQueryWhenRepresentable) {
    index_t index(3, 100);
    std::vector<float> const values = random_vectors(80, 3, 3);
    for (std::size_t i = 0; i != 80; ++i)
        index.add(i, values.data() + 3 * i);
    // Halves, quarters and whole numbers are exact in binary32 and in binary64, so converting the
    // wide query loses nothing. A component such as 0.1 would differ between the two.
    float const query[3] = {0.5f, -1.25f, 2};
    double const wide[3] = {0.5, -1.25, 2};
    quorvex_key_t keys_f32[5], keys_f64[5];
    quorvex_distance_t distances_f32[5], distances_f64[5];
    quorvex_error_t error = nullptr;
    quorvex_search(index.handle, query, quorvex_scalar_f32_k, 5, keys_f32, distances_f32, &error);
    quorvex_search(index.handle, wide, quorvex_scalar_f64_k, 5, keys_f64, distances_f64, &error);
    // Bytes are compared, so the distances must agree to the last bit and not merely be close.
    EXPECT_EQ(std::memcmp(keys_f32, keys_f64, sizeof keys_f32), 0);
    EXPECT_EQ(std::memcmp(distances_f32, distances_f64, sizeof distances_f32), 0);
}

TEST(FlatSearch, RecallAgainstExactSearchForTheCommonMetrics) {
    std::size_t const dimensions = 24, count = 3000, queries = 100, k = 10;
    std::mt19937 generator(4);
    std::normal_distribution<float> normal;
    // Thirty centres with a spread of 3, and unit noise around them, give data with real
    // neighbourhoods.
    std::vector<float> centres(30 * dimensions);
    for (float& value : centres)
        value = 3 * normal(generator);
    // Draws from the one generator, so the order of the calls decides the data: the stored vectors
    // come first, then the probes. Both gather around the same centres, so each probe has close
    // neighbours in the index.
    auto clustered = [&](std::size_t n) {
        std::vector<float> values(n * dimensions);
        for (std::size_t i = 0; i != n; ++i) {
            std::size_t const centre = generator() % 30;
            for (std::size_t d = 0; d != dimensions; ++d)
                values[i * dimensions + d] = centres[centre * dimensions + d] + normal(generator);
        }
        return values;
    };
    std::vector<float> const data = clustered(count), probes = clustered(queries);
    for (quorvex_metric_kind_t metric : {quorvex_metric_cos_k, quorvex_metric_ip_k, quorvex_metric_l2sq_k}) {
        index_t index(dimensions, count, false, metric);
        for (std::size_t i = 0; i != count; ++i)
            index.add(i, data.data() + i * dimensions);
        std::vector<quorvex_key_t> truth(queries * k);
        std::vector<quorvex_distance_t> truth_distances(queries * k);
        quorvex_error_t error = nullptr;
        // Strides are in bytes: 24 binary32 components make 96 from one vector to the next, and a
        // result row takes 80 bytes of keys and 40 of distances. The keys written can be compared
        // with the index's own because row i was added under key i.
        quorvex_exact_search(data.data(), count, dimensions * 4, probes.data(), queries, dimensions * 4,
                             quorvex_scalar_f32_k, dimensions, metric, k, 0, truth.data(), k * 8,
                             truth_distances.data(), k * 4, &error);
        ASSERT_EQ(error, nullptr);
        std::size_t hits = 0;
        for (std::size_t q = 0; q != queries; ++q) {
            quorvex_key_t keys[10];
            quorvex_distance_t distances[10];
            quorvex_search(index.handle, probes.data() + q * dimensions, quorvex_scalar_f32_k, k, keys, distances,
                           &error);
            // Membership is what counts, so two neighbours returned in swapped order still score
            // as hits.
            std::set<quorvex_key_t> const expected(truth.begin() + q * k, truth.begin() + (q + 1) * k);
            for (quorvex_key_t key : keys)
                hits += expected.count(key);
        }
        // 100 queries with 10 neighbours each make 1000 possible hits, of which at least 950 must
        // be found. The graph search is approximate, so a full score is not demanded.
        EXPECT_GE(double(hits) / double(queries * k), 0.95) << "metric " << metric;
    }
}

TEST(FlatVectors, ReservedKeyIsRefusedByAddAndRename) {
    // The largest key marks removed entries inside the index, so a live entry under it would be
    // indistinguishable from a removed one.
    quorvex_key_t const reserved = UINT64_MAX;
    index_t index(2, 8);
    float const vector[2] = {1, 2};
    quorvex_error_t error = nullptr;
    quorvex_add(index.handle, reserved, vector, quorvex_scalar_f32_k, &error);
    EXPECT_STREQ(error, "Key is reserved for removed entries");
    index.add(3, vector);
    error = nullptr;
    EXPECT_EQ(quorvex_rename(index.handle, 3, reserved, &error), 0u);
    EXPECT_STREQ(error, "Key is reserved for removed entries");

    error = nullptr;
    float copy[2];
    // Looking up, removing or renaming from the reserved key treats it as absent: each returns
    // zero without an error, and the entry under key 3 stays.
    EXPECT_FALSE(quorvex_contains(index.handle, reserved, &error));
    EXPECT_EQ(quorvex_count(index.handle, reserved, &error), 0u);
    EXPECT_EQ(quorvex_get(index.handle, reserved, 1, copy, quorvex_scalar_f32_k, &error), 0u);
    EXPECT_EQ(quorvex_remove(index.handle, reserved, &error), 0u);
    EXPECT_EQ(quorvex_rename(index.handle, reserved, 4, &error), 0u);
    EXPECT_EQ(error, nullptr) << error;
    EXPECT_EQ(quorvex_size(index.handle, &error), 1u);
    EXPECT_TRUE(quorvex_contains(index.handle, 3, &error));

    // A save and a load keep the one entry there is.
    std::vector<unsigned char> bytes(quorvex_serialized_length(index.handle, &error));
    quorvex_save_buffer(index.handle, bytes.data(), bytes.size(), &error);
    // The receiving index is a shell made without options, so its settings must come from the
    // loaded bytes.
    quorvex_index_t loaded = quorvex_init(nullptr, &error);
    quorvex_load_buffer(loaded, bytes.data(), bytes.size(), &error);
    EXPECT_EQ(error, nullptr) << error;
    EXPECT_EQ(quorvex_size(loaded, &error), 1u);
    quorvex_free(loaded, nullptr);
}

TEST(FlatSearch, NaNVectorsRankAfterEveryNumber) {
    // Vectors measuring NaN against every query, added first, last and in
    // between, so that one of them is the graph's entry.
    std::size_t const dimensions = 4, count = 60;
    std::vector<float> const values = random_vectors(count, dimensions, 9);
    std::vector<float> poisoned(dimensions, 0.5f);
    // One NaN component is enough, since both metrics sum over all components and a NaN carries
    // through the sum.
    poisoned[2] = std::nanf("");
    // All lie above the ordinary keys 0 to 59, so a comparison with the first one tells the two
    // groups apart.
    quorvex_key_t const nan_keys[] = {1000, 1001, 1002};
    struct case_t {
        char const* name;
        quorvex_metric_kind_t metric;
    };
    case_t const cases[] = {{"l2sq", quorvex_metric_l2sq_k}, {"cos", quorvex_metric_cos_k}};
    for (case_t const& c : cases) {
        index_t index(dimensions, 100, false, c.metric);
        index.add(nan_keys[0], poisoned.data());
        for (std::size_t i = 0; i != count; ++i) {
            index.add(i, values.data() + dimensions * i);
            if (i == count / 2)
                index.add(nan_keys[1], poisoned.data());
        }
        index.add(nan_keys[2], poisoned.data());
        std::size_t const total = count + 3;
        for (std::size_t q = 0; q != 5; ++q) {
            // The queries are the stored vectors 0, 7, 14, 21 and 28, so the best answer is the
            // query itself, under key q * 7.
            float const* query = values.data() + dimensions * (q * 7);
            for (std::size_t k : {std::size_t(1), std::size_t(10), total}) {
                std::vector<quorvex_key_t> keys(k);
                std::vector<quorvex_distance_t> distances(k);
                quorvex_error_t error = nullptr;
                std::size_t const found =
                    quorvex_search(index.handle, query, quorvex_scalar_f32_k, k, keys.data(), distances.data(), &error);
                ASSERT_EQ(error, nullptr);
                // The search owes only the 60 entries with a real distance: k of 63 may return as
                // few as 60, because entries measuring NaN need not be reached.
                ASSERT_GE(found, std::min(k, count)) << c.name << " k " << k;
                for (std::size_t r = 0; r != found; ++r) {
                    // Ranks below 60 must hold numbers and later ones NaN, so a NaN entry can
                    // never push out a real neighbour.
                    bool const numbered = r < count;
                    EXPECT_EQ(std::isnan(distances[r]), !numbered) << c.name << " k " << k << " rank " << r;
                    // Rank 0 has no predecessor, and NaN ranks are left out because an ordering
                    // comparison with NaN is false.
                    if (numbered && r != 0) {
                        EXPECT_LE(distances[r - 1], distances[r]) << c.name << " rank " << r;
                    }
                    EXPECT_EQ(keys[r] >= nan_keys[0], !numbered) << c.name << " rank " << r;
                }
                EXPECT_EQ(keys[0], q * 7) << c.name << " k " << k;
            }
        }
    }
}
