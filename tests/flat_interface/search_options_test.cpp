/*
 * Checks that search settings passed with one call give bit-for-bit the answers that the same
 * settings give when set on the index itself. A test fills an index, runs a set of queries once
 * with an options struct and once through the index-wide setters, and compares keys and distance
 * bits. The setters change state that later searches on the same index read, so the helper that
 * uses them puts the values 64 and 0 back before it returns. Further tests cover batch and radius
 * searches, threads with different settings on one index, and widths far larger than the index,
 * for searching and for insertion.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/flat_test_index.hpp"

// Settings passed to one search: the same answers as the index-wide setters
// give, without changing the index, also from several threads at once; and
// widths beyond the index's entries, which search as wide as the index.

namespace {

using flat_test::index_t;

constexpr std::size_t dims = 16;
constexpr std::size_t neighbours = 10;

/// The keys and the distances' bits of one search, for exact comparison.
struct answer_t {
    std::vector<quorvex_key_t> keys;
    // Bits instead of floats make the comparison exact: 0.0 and -0.0 count as different, and a NaN
    // equals a NaN of the same bits, which float equality would deny.
    std::vector<std::uint32_t> bits;
    bool operator==(answer_t const& other) const { return keys == other.keys && bits == other.bits; }
};

answer_t answer_of(quorvex_key_t const* keys, quorvex_distance_t const* distances, std::size_t count) {
    // Both vectors get their full length here, so the copy below writes into existing elements. It
    // takes four bytes per distance, which needs quorvex_distance_t to be as wide as a float.
    answer_t answer{std::vector<quorvex_key_t>(keys, keys + count), std::vector<std::uint32_t>(count)};
    std::memcpy(answer.bits.data(), distances, count * sizeof(float));
    return answer;
}

// Gives 1 for even keys and 0 for odd ones. Keys are row numbers here, so half of the 3000 rows
// pass, far more than the ten that search_all expects to be found.
int accept_even(quorvex_key_t key, void*) { return key % 2 == 0; }

/// Answers to `queries` from quorvex_search_with_options with `options`
/// (null for none) and `filter`.
std::vector<answer_t> search_all(index_t const& index, std::vector<float> const& queries,
                                 quorvex_search_options_t const* options, quorvex_filter_t filter = nullptr) {
    // The queries lie end to end in one array: 960 floats make 60 queries of 16, and query 3
    // starts at float 48.
    std::size_t const count = queries.size() / dims;
    std::vector<answer_t> answers;
    for (std::size_t q = 0; q != count; ++q) {
        quorvex_key_t keys[neighbours];
        quorvex_distance_t distances[neighbours];
        quorvex_error_t error = nullptr;
        std::size_t const found = quorvex_search_with_options(index.handle, queries.data() + q * dims,
                                                              quorvex_scalar_f32_k, neighbours, options, filter,
                                                              nullptr, keys, distances, &error);
        EXPECT_EQ(error, nullptr) << error;
        answers.push_back(answer_of(keys, distances, neighbours));
        // Needs at least ten entries that pass the filter; the smallest index searched here holds
        // 100.
        EXPECT_EQ(found, neighbours);
    }
    return answers;
}

/// Answers to `queries` after the index-wide setters were given `expansion`
/// and `depth`; restores the defaults afterwards.
std::vector<answer_t> search_with_setters(index_t& index, std::vector<float> const& queries, std::size_t expansion,
                                          std::size_t depth, quorvex_filter_t filter = nullptr) {
    quorvex_error_t error = nullptr;
    quorvex_change_expansion_search(index.handle, expansion, &error);
    quorvex_change_rerank_depth(index.handle, depth, &error);
    EXPECT_EQ(error, nullptr);
    // Null options leave the search to the index-wide values just set, which makes this the
    // reference that answers with options are compared to.
    std::vector<answer_t> const answers = search_all(index, queries, nullptr, filter);
    // Callers go on searching the same index, so leaving the values of this call in place would
    // change the later searches that pass no options.
    quorvex_change_expansion_search(index.handle, 64, &error);
    quorvex_change_rerank_depth(index.handle, 0, &error);
    return answers;
}

// An index together with the vectors it was filled from. The queries are drawn separately from the
// rows, so a query is not simply a stored row.
struct filled_index_t {
    std::vector<float> rows, queries;
    index_t index;
    filled_index_t(std::size_t count, std::size_t queries_count)
        : rows(flat_test::random_vectors(count, dims, 41)),
          queries(flat_test::random_vectors(queries_count, dims, 42)), index(dims, count) {
        // The key of an entry is its row number, which accept_even relies on to let through every
        // second row.
        for (std::size_t i = 0; i != count; ++i)
            index.add(i, rows.data() + i * dims);
    }
};

TEST(FlatSearchOptions, GiveWhatTheIndexWideSettersGive) {
    filled_index_t filled(3000, 60);
    index_t& index = filled.index;
    struct case_t {
        char const* traversal;
        std::size_t expansion, depth;
    };
    // The sq8 cases put the depth at zero, above the expansion (40 over 12) and below it (10 under
    // 150), so that neither setting can stand in for the other.
    case_t const cases[] = {
        {"exact", 10, 0}, {"exact", 200, 0}, {"sq8", 12, 0}, {"sq8", 12, 40}, {"sq8", 150, 10},
    };
    for (case_t const& c : cases) {
        quorvex_error_t error = nullptr;
        quorvex_change_traversal(index.handle, c.traversal, &error);
        ASSERT_EQ(error, nullptr);
        quorvex_search_options_t const options{c.expansion, c.depth};
        SCOPED_TRACE(::testing::Message() << c.traversal << " " << c.expansion << " " << c.depth);
        // The search with options runs while the index-wide values are still 64 and 0. No case
        // uses an expansion of 64, so ignored options would show up as other answers wherever the
        // width matters.
        EXPECT_EQ(search_all(index, filled.queries, &options),
                  search_with_setters(index, filled.queries, c.expansion, c.depth));
        EXPECT_EQ(search_all(index, filled.queries, &options, accept_even),
                  search_with_setters(index, filled.queries, c.expansion, c.depth, accept_even));
        // The next case has to start from these values again, otherwise its search with options
        // would run over the settings of this one.
        EXPECT_EQ(quorvex_expansion_search(index.handle, &error), 64u);
        EXPECT_EQ(quorvex_rerank_depth(index.handle, &error), 0u);
    }
    // The last case left the index on sq8; the comparisons below are made with the exact
    // traversal.
    quorvex_change_traversal(index.handle, "exact", nullptr);
    // Zero in both fields has to behave like passing no options at all, that is, like the
    // index-wide 64 and 0.
    quorvex_search_options_t const zeroed{0, 0};
    EXPECT_EQ(search_all(index, filled.queries, &zeroed), search_all(index, filled.queries, nullptr));
    // The widths chosen do lead to different walks here.
    quorvex_search_options_t const narrow{10, 0}, wide{200, 0};
    // If both widths gave the same answers, the equalities above would hold even for options that
    // had no effect.
    EXPECT_NE(search_all(index, filled.queries, &narrow), search_all(index, filled.queries, &wide));
}

// Compares a batch search with single searches under the same options, then uses the batch's
// distances as radii for comparing radius searches with options and with the setter. The
// expansions 10 and 300 lie on either side of the index-wide 64.
TEST(FlatSearchOptions, BatchAndRadiusSearchesTakeThemToo) {
    filled_index_t filled(2000, 40);
    index_t& index = filled.index;
    std::size_t const count = filled.queries.size() / dims;
    for (std::size_t expansion : {std::size_t(10), std::size_t(300)}) {
        quorvex_search_options_t const options{expansion, 0};
        std::vector<quorvex_key_t> keys(count * neighbours);
        std::vector<quorvex_distance_t> distances(count * neighbours);
        quorvex_error_t error = nullptr;
        quorvex_search_batch_with_options(index.handle, filled.queries.data(), count, dims * sizeof(float),
                                          quorvex_scalar_f32_k, neighbours, 3, &options, keys.data(),
                                          distances.data(), nullptr, &error);
        ASSERT_EQ(error, nullptr) << error;
        std::vector<answer_t> batched;
        for (std::size_t q = 0; q != count; ++q)
            batched.push_back(answer_of(keys.data() + q * neighbours, distances.data() + q * neighbours, neighbours));
        EXPECT_EQ(batched, search_all(index, filled.queries, &options)) << expansion;

        // A radius that takes in about the nearest ten keeps the walk's beam
        // in charge of where it stops.
        for (std::size_t q = 0; q != count; ++q) {
            float const* query = filled.queries.data() + q * dims;
            // The distance of the tenth and last result of this query: for query 2 it is element 2
            // * 10 + 9 = 29 of the batch's distances.
            float const radius = distances[q * neighbours + neighbours - 1];
            quorvex_key_t given_keys[64], set_keys[64];
            quorvex_distance_t given[64], set[64];
            std::size_t const found = quorvex_search_radius_with_options(
                index.handle, query, quorvex_scalar_f32_k, radius, false, 64, &options, given_keys, given, &error);
            quorvex_change_expansion_search(index.handle, expansion, &error);
            std::size_t const expected = quorvex_search_radius(index.handle, query, quorvex_scalar_f32_k, radius,
                                                               false, 64, set_keys, set, &error);
            // Back to 64 before the next query, so that its search with options again runs on an
            // index set to another width.
            quorvex_change_expansion_search(index.handle, 64, &error);
            ASSERT_EQ(error, nullptr) << error;
            ASSERT_EQ(found, expected);
            // The count returned may exceed the 64 places in the buffers, so only the part that
            // was written is compared: 70 found would compare 64.
            std::size_t const written = found < 64 ? found : 64;
            EXPECT_EQ(answer_of(given_keys, given, written), answer_of(set_keys, set, written));
        }
    }
}

// Several threads search one index, each with its own expansion, and must get the answers that
// this expansion gives alone. The expected answers are computed before any thread starts, because
// the setters change the index for all of its searches.
TEST(FlatSearchOptions, ConcurrentSearchesWithDifferentExpansionsEachGetTheirOwn) {
    filled_index_t filled(3000, 50);
    index_t& index = filled.index;
    std::size_t const expansions[] = {10, 40, 250};
    std::vector<std::vector<answer_t>> expected;
    for (std::size_t expansion : expansions)
        expected.push_back(search_with_setters(index, filled.queries, expansion, 0));

    std::atomic<std::size_t> ready{0};
    std::atomic<std::size_t> mismatches{0};
    std::vector<std::thread> threads;
    // The thread's number is captured by value because the loop moves on while the thread runs.
    // The rest is captured by reference and stays alive until the joins below.
    for (std::size_t t = 0; t != std::size(expansions); ++t)
        threads.emplace_back([&, t] {
            quorvex_search_options_t const options{expansions[t], 0};
            ++ready;
            // Each thread spins until all three have arrived, so the searches overlap instead of
            // running one after another as the threads are started.
            while (ready.load() != std::size(expansions)) {
            }
            for (int round = 0; round != 4; ++round)
                if (search_all(index, filled.queries, &options) != expected[t])
                    ++mismatches;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0u);
}

TEST(FlatSearchOptions, WidthsBeyondTheIndexSearchAsWideAsTheIndex) {
    constexpr std::size_t count = 100;
    filled_index_t filled(count, 20);
    index_t& index = filled.index;
    // With a 64-bit size_t this is 2^60 - 1, far beyond any number of entries, yet 16 times it
    // still fits the type.
    std::size_t const huge = SIZE_MAX / 16;
    for (char const* traversal : {"exact", "sq8"}) {
        quorvex_change_traversal(index.handle, traversal, nullptr);
        SCOPED_TRACE(traversal);
        // Expansion and depth both equal the 100 entries, the widest search the index can give.
        // Every larger width has to return these same answers.
        quorvex_search_options_t const as_wide{count, count};
        std::vector<answer_t> const expected = search_all(index, filled.queries, &as_wide);
        quorvex_search_options_t const wider[] = {{huge, 0}, {count, huge}, {huge, huge}};
        for (quorvex_search_options_t const& options : wider)
            EXPECT_EQ(search_all(index, filled.queries, &options), expected);
        EXPECT_EQ(search_with_setters(index, filled.queries, huge, huge), expected);

        quorvex_key_t keys[count];
        quorvex_distance_t distances[count];
        quorvex_error_t error = nullptr;
        float const* query = filled.queries.data();
        // A radius of 1e30 takes in all 100 entries, so the count found must be the whole index,
        // and the buffers are sized for just that.
        std::size_t const all = quorvex_search_radius_with_options(index.handle, query, quorvex_scalar_f32_k, 1e30f,
                                                                   false, count, &wider[0], keys, distances, &error);
        EXPECT_EQ(error, nullptr) << error;
        EXPECT_EQ(all, count);
    }
}

// Builds an index twice from the same rows, once with the insertion expansion at the capacity and
// once far above it, and expects identical streams. Adding one by one and adding in a batch are
// each compared with themselves, not with each other.
TEST(FlatSearchOptions, InsertionWidthsBeyondTheCapacityBuildTheSameIndex) {
    constexpr std::size_t count = 300;
    std::vector<float> const rows = flat_test::random_vectors(count, dims, 43);
    std::vector<quorvex_key_t> keys(count);
    for (std::size_t i = 0; i != count; ++i)
        keys[i] = i;
    for (bool batch : {false, true}) {
        std::vector<std::vector<std::uint8_t>> streams;
        // Zero is only a marker for "use the capacity", which is not known until the index exists;
        // it is never passed to the setter.
        for (std::size_t expansion : {std::size_t(0), SIZE_MAX / 16}) {
            index_t index(dims, count);
            quorvex_error_t error = nullptr;
            std::size_t const capacity = quorvex_capacity(index.handle, &error);
            quorvex_change_expansion_add(index.handle, expansion ? expansion : capacity, &error);
            if (batch)
                quorvex_add_batch(index.handle, keys.data(), rows.data(), count, dims * sizeof(float),
                                  quorvex_scalar_f32_k, 2, &error);
            else
                for (std::size_t i = 0; i != count; ++i)
                    index.add(i, rows.data() + i * dims);
            EXPECT_EQ(error, nullptr) << error;
            streams.push_back(index.stream());
        }
        EXPECT_EQ(streams[0], streams[1]) << batch;
    }
}

} // namespace
