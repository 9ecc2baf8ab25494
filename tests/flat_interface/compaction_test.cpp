/*
 * Checks that compaction drops removed entries while the live keys, their vectors and the quality
 * of search survive. The tests fill an index, remove part of it, compact, and then compare keys,
 * vectors and whole saved streams. The stream serves as the strictest evidence: its header must
 * show no removed entries after success, and it must be unchanged byte for byte after a stopped
 * run. Views and null handles must be refused, and a stop callback that never says yes must give
 * the same result as the plain call.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"
#include "flat_test_index.hpp"

using flat_test::index_t;
using flat_test::random_vectors;
using flat_test::scratch_path;

namespace {

/// The removed count in the dense header of a saved stream: after the 8
/// bytes of matrix counts and the matrix, at byte 25 of the header.
std::uint64_t removed_count_of(std::vector<std::uint8_t> const& stream) {
    // The two counts are rows and bytes per row. For 10 rows of 96 bytes the removed count sits at
    // 8 + 960 + 25 = 993.
    std::uint32_t rows = 0, cols = 0;
    std::memcpy(&rows, stream.data(), 4);
    std::memcpy(&cols, stream.data() + 4, 4);
    std::uint64_t removed = 0;
    // Widening before the multiplication keeps a large matrix from wrapping in 32 bits. The offset
    // need not be aligned for a 64-bit value, so the bytes are copied out.
    std::memcpy(&removed, stream.data() + 8 + std::size_t(rows) * cols + 25, 8);
    return removed;
}

} // namespace

TEST(FlatCompaction, AfterRemovingMostEntriesKeepsTheLiveOnesAndTheirRecall) {
    std::size_t const count = 3000, dims = 24, queries = 100, k = 10;
    index_t index(dims, count);
    std::vector<float> const data = random_vectors(count, dims, 11);
    // Keys start at 1000, so code that confuses a key with a row position can't pass.
    for (std::size_t i = 0; i != count; ++i)
        index.add(1000 + i, data.data() + i * dims);
    std::vector<quorvex_key_t> kept;
    std::vector<float> kept_vectors;
    // One entry in eight stays: 375 live and 2625 removed, so removed entries far outnumber live
    // ones before compaction.
    for (std::size_t i = 0; i != count; ++i)
        if (i % 8 == 3) {
            kept.push_back(1000 + i);
            kept_vectors.insert(kept_vectors.end(), data.begin() + i * dims, data.begin() + (i + 1) * dims);
        } else {
            index.remove(1000 + i);
        }
    ASSERT_EQ(removed_count_of(index.stream()), count - kept.size());
    EXPECT_EQ(quorvex_removed_count(index.handle, nullptr), count - kept.size());

    quorvex_error_t error = nullptr;
    quorvex_compact(index.handle, 2, &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(quorvex_size(index.handle, &error), kept.size());
    // Vector equality compares order too, and kept was filled in rising key order.
    EXPECT_EQ(index.keys(), kept);
    for (std::size_t i = 0; i != kept.size(); ++i) {
        std::vector<float> const stored = index.get(kept[i]);
        ASSERT_EQ(stored.size(), dims);
        // Vectors must come back bit for bit, so compaction may move them but not convert or
        // recompute them.
        EXPECT_EQ(std::memcmp(stored.data(), kept_vectors.data() + i * dims, dims * sizeof(float)), 0) << kept[i];
    }
    std::vector<std::uint8_t> const compacted = index.stream();
    EXPECT_EQ(removed_count_of(compacted), 0u);
    EXPECT_EQ(quorvex_removed_count(index.handle, nullptr), 0u);

    // Recall@10 against exact search over the live vectors.
    std::vector<float> const probes = random_vectors(queries, dims, 12);
    std::vector<quorvex_key_t> exact(queries * k);
    std::vector<quorvex_distance_t> exact_distances(queries * k);
    quorvex_exact_search(kept_vectors.data(), kept.size(), dims * sizeof(float), probes.data(), queries,
                         dims * sizeof(float), quorvex_scalar_f32_k, dims, quorvex_metric_l2sq_k, k, 1, exact.data(),
                         k * sizeof(quorvex_key_t), exact_distances.data(), k * sizeof(quorvex_distance_t), &error);
    ASSERT_EQ(error, nullptr);
    std::size_t hits = 0;
    std::vector<quorvex_key_t> found(k);
    std::vector<quorvex_distance_t> distances(k);
    for (std::size_t q = 0; q != queries; ++q) {
        // A full set of k results is required; otherwise cells left over from the previous query
        // could be counted as hits.
        ASSERT_EQ(quorvex_search(index.handle, probes.data() + q * dims, quorvex_scalar_f32_k, k, found.data(),
                                 distances.data(), &error),
                  k);
        // Exact search names its results by row in kept_vectors, so each row is turned into a key
        // through kept before it is looked up.
        for (std::size_t r = 0; r != k; ++r)
            hits += std::count(found.begin(), found.end(), kept[exact[q * k + r]]);
    }
    // Graph search is approximate, so a share is required instead of equality: at least 950 of the
    // 1000 true neighbours.
    EXPECT_GE(static_cast<double>(hits) / (queries * k), 0.95);

    // The compacted index round-trips through a file.
    std::string const path = scratch_path("compacted");
    quorvex_save(index.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr);
    // Created without options, so the dimensions, metric and kind must come from the loaded file.
    quorvex_index_t loaded = quorvex_init(nullptr, &error);
    quorvex_load(loaded, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;
    std::vector<std::uint8_t> reloaded(quorvex_serialized_length(loaded, &error));
    quorvex_save_buffer(loaded, reloaded.data(), reloaded.size(), &error);
    EXPECT_EQ(reloaded, compacted);
    // One cell more than there are keys, filled with 7, which is below any key in use.
    std::vector<quorvex_key_t> listed(kept.size() + 1, 7);
    EXPECT_EQ(quorvex_keys(loaded, listed.data(), listed.size(), &error), kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), listed.begin()));
    EXPECT_EQ(listed.back(), 7u) << "cells past the count are untouched";
    quorvex_free(loaded, &error);
    std::remove(path.c_str());
}

TEST(FlatCompaction, MultiIndexKeepsEveryVectorOfEveryKey) {
    std::size_t const dims = 8;
    index_t index(dims, 400, true);
    std::vector<float> const data = random_vectors(300, dims, 5);
    // Each of the 100 keys gets three vectors; key 7, for example, holds rows 7, 107 and 207.
    for (std::size_t i = 0; i != 300; ++i)
        index.add(i % 100, data.data() + i * dims);
    // Removes the 34 keys from 0 to 99 that are divisible by three, each with all its vectors,
    // leaving 66.
    for (quorvex_key_t key = 0; key < 100; key += 3)
        index.remove(key);
    quorvex_error_t error = nullptr;
    quorvex_compact(index.handle, 1, &error);
    ASSERT_EQ(error, nullptr) << error;
    std::vector<quorvex_key_t> const listed = index.keys();
    // A key is listed once however many vectors it has, so the count is 66 and not 198.
    ASSERT_EQ(listed.size(), 66u);
    for (quorvex_key_t key : listed) {
        ASSERT_NE(key % 3, 0u);
        EXPECT_EQ(quorvex_count(index.handle, key, &error), 3u);
        // Asks for up to four vectors where three exist, so a copy duplicated by compaction would
        // show in the size.
        std::vector<float> stored = index.get(key, 4);
        ASSERT_EQ(stored.size(), 3 * dims);
        for (std::size_t copy = 0; copy != 3; ++copy) {
            float const* expected = data.data() + (key + 100 * copy) * dims;
            bool present = false;
            // The vectors of one key may come back in any order, so each expected copy is looked
            // for among all three.
            for (std::size_t j = 0; j != 3; ++j)
                present |= std::memcmp(stored.data() + j * dims, expected, dims * sizeof(float)) == 0;
            EXPECT_TRUE(present) << key << " copy " << copy;
        }
    }
}

TEST(FlatCompaction, RefusedOnAViewAndWithoutAHandle) {
    index_t source(4, 64);
    float const vectors[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    for (quorvex_key_t key = 0; key != 3; ++key)
        source.add(key, vectors[key]);
    // Leaves a removed entry behind, so the refusal can't be explained by there being nothing to
    // compact.
    source.remove(1);
    std::vector<std::uint8_t> const bytes = source.stream();

    quorvex_error_t error = nullptr;
    quorvex_index_t viewer = quorvex_init(nullptr, &error);
    // The viewer works on these bytes, so they must stay alive and unchanged until it is freed.
    quorvex_view_buffer(viewer, bytes.data(), bytes.size(), &error);
    ASSERT_EQ(error, nullptr);
    quorvex_compact(viewer, 1, &error);
    EXPECT_STREQ(error, "Can't compact an immutable index");
    // The refused call must leave the view usable: it still has two live entries and still answers
    // a search.
    EXPECT_EQ(quorvex_size(viewer, nullptr), 2u);
    quorvex_key_t found = 9;
    quorvex_distance_t distance = 0;
    EXPECT_EQ(quorvex_search(viewer, vectors[2], quorvex_scalar_f32_k, 1, &found, &distance, nullptr), 1u);
    EXPECT_EQ(found, 2u);
    quorvex_free(viewer, nullptr);

    error = nullptr;
    quorvex_compact(nullptr, 1, &error);
    EXPECT_STREQ(error, "Null argument!");
    // With neither a handle nor a place for the error, the call must simply return.
    quorvex_compact(nullptr, 0, nullptr);
}


namespace {

/// A stop callback that answers yes once it has been asked `allowed` times,
/// from whichever workers ask.
struct stop_after_t {
    // Atomic because several workers may ask at once and each question must be counted.
    std::atomic<std::size_t> asked{0};
    std::size_t allowed = 0;
    static int ask(void* state) {
        auto& self = *static_cast<stop_after_t*>(state);
        // fetch_add returns the count before this question, so allowed = 2 answers 0, 0, 1. With
        // allowed = 0 the first question already stops the work, and later questions keep getting
        // yes.
        return self.asked.fetch_add(1) >= self.allowed ? 1 : 0;
    }
};

} // namespace

TEST(FlatCompaction, AStoppedCompactionLeavesTheIndexExactlyAsItWas) {
    std::size_t const dims = 8, count = 600;
    std::vector<float> const data = random_vectors(count, dims, 21);
    struct case_t {
        std::size_t allowed;
        std::size_t threads;
    };
    // Stopped before the first insertion, and half-way on several threads.
    case_t const cases[] = {{0, 1}, {count / 4, 3}};
    for (case_t const& row : cases) {
        index_t index(dims, count);
        for (std::size_t i = 0; i != count; ++i)
            index.add(i, data.data() + i * dims);
        // Half of the entries are removed, so 300 live ones remain to be moved and allowing 150
        // questions stops partway.
        for (quorvex_key_t key = 0; key < count; key += 2)
            index.remove(key);
        std::vector<std::uint8_t> const before = index.stream();
        stop_after_t stop;
        stop.allowed = row.allowed;
        quorvex_error_t error = nullptr;
        quorvex_compact_stoppable(index.handle, row.threads, &stop_after_t::ask, &stop, &error);
        ASSERT_NE(error, nullptr) << row.allowed;
        EXPECT_STREQ(error, "Compaction was stopped");
        // More questions than were allowed shows that the callback did answer yes, so the error
        // comes from the stop.
        EXPECT_GT(stop.asked.load(), row.allowed);
        // Equal streams mean that the removed entries are still there too: an interrupted
        // compaction must not keep partial work.
        EXPECT_EQ(index.stream(), before) << row.allowed;
    }
}

TEST(FlatCompaction, AStopThatNeverAnswersYesCompactsAsThePlainCall) {
    std::size_t const dims = 8, count = 300;
    std::vector<float> const data = random_vectors(count, dims, 22);
    // Both indexes get the same additions and removals in the same order, so their streams can be
    // compared directly.
    index_t plain(dims, count), stoppable(dims, count);
    for (std::size_t i = 0; i != count; ++i) {
        plain.add(i, data.data() + i * dims);
        stoppable.add(i, data.data() + i * dims);
    }
    for (quorvex_key_t key = 0; key < count; key += 3) {
        plain.remove(key);
        stoppable.remove(key);
    }
    stop_after_t never;
    // The largest possible allowance can't be reached by this many questions, so the callback
    // keeps answering no.
    never.allowed = SIZE_MAX;
    quorvex_error_t error = nullptr;
    // One thread on both sides keeps the order of work the same, so a difference in the streams
    // would come from the callback path.
    quorvex_compact(plain.handle, 1, &error);
    quorvex_compact_stoppable(stoppable.handle, 1, &stop_after_t::ask, &never, &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(stoppable.stream(), plain.stream());
    // The null handle is refused by the stoppable form too, here with no callback either.
    quorvex_compact_stoppable(nullptr, 1, nullptr, nullptr, &error);
    EXPECT_STREQ(error, "Null argument!");
}
