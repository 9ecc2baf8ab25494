/*
 * Exercises batch removal and batch renaming through the exported functions, on three-dimensional
 * indexes filled with keys counted from 1. The single-threaded tests fix what the returned counts
 * mean, how duplicates, absent keys and multi keys are counted, and that a refused batch leaves
 * the index as it was, for renames down to its serialized bytes. Pairs of a rename batch are
 * applied in array order, so a later pair may use a name that an earlier one freed or made. The
 * last test renames and then removes every key while a second thread keeps looking keys up.
 */
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flat_test_index.hpp"

// Removals and renames of many keys at once: all of them or none, and seen
// by concurrent readers as one change.

namespace {

/// An index of `count` vectors under keys 1 .. count.
struct filled_t {
    flat_test::index_t index;
    explicit filled_t(std::size_t count, bool multi = false) : index(3, count + 10, multi) {
        // Laid out row after row, so key i + 1 gets the three floats from position 3 * i on: key 5
        // gets floats 12 to 14.
        std::vector<float> const vectors = flat_test::random_vectors(count, 3, 11);
        for (std::size_t i = 0; i != count; ++i)
            index.add(i + 1, vectors.data() + 3 * i);
    }
};

} // namespace

TEST(FlatRemoveBatch, RemovesEveryEntryOfEveryKeyOnceAndKeepsOthers) {
    filled_t filled(20);
    quorvex_key_t const keys[] = {3, 5, 5, 99, 7};
    quorvex_error_t error = nullptr;
    // 5 is listed twice but counts once, and the absent 99 is passed over without an error: 3
    // removed of 20 leaves 17.
    EXPECT_EQ(quorvex_remove_batch(filled.index.handle, keys, 5, &error), 3u);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(quorvex_size(filled.index.handle, &error), 17u);
    EXPECT_EQ(quorvex_removed_count(filled.index.handle, &error), 3u);
    for (quorvex_key_t key : {3, 5, 7})
        EXPECT_FALSE(quorvex_contains(filled.index.handle, key, &error)) << key;
    EXPECT_TRUE(quorvex_contains(filled.index.handle, 4, &error));
    // A null array is accepted with a count of zero; with a count of 2 it is refused, as the next
    // test shows.
    EXPECT_EQ(quorvex_remove_batch(filled.index.handle, nullptr, 0, &error), 0u);
    EXPECT_EQ(error, nullptr);

    // Every vector of a multi key goes.
    filled_t multi(4, true);
    // Key 2 had one vector from filled_t and gets two more, so the count returned is of entries,
    // not keys: 4 + 2 - 3 leaves 3.
    float const vector[] = {1, 1, 1};
    multi.index.add(2, vector);
    multi.index.add(2, vector);
    quorvex_key_t const twos[] = {2};
    EXPECT_EQ(quorvex_remove_batch(multi.index.handle, twos, 1, &error), 3u);
    EXPECT_EQ(quorvex_size(multi.index.handle, &error), 3u);
}

TEST(FlatRemoveBatch, ARefusedBatchRemovesNothing) {
    filled_t filled(10);
    std::vector<std::uint8_t> const stream = filled.index.stream();
    quorvex_error_t error = nullptr;
    quorvex_index_t viewed = quorvex_init(nullptr, &error);
    quorvex_view_buffer(viewed, stream.data(), stream.size(), &error);
    ASSERT_EQ(error, nullptr);
    quorvex_key_t const keys[] = {1, 2};
    EXPECT_EQ(quorvex_remove_batch(viewed, keys, 2, &error), 0u);
    EXPECT_STREQ(error, "Can't remove from an immutable index");
    EXPECT_EQ(quorvex_size(viewed, nullptr), 10u);
    quorvex_free(viewed, nullptr);

    error = nullptr;
    EXPECT_EQ(quorvex_remove_batch(filled.index.handle, nullptr, 2, &error), 0u);
    EXPECT_STREQ(error, "Null argument!");
    EXPECT_EQ(quorvex_size(filled.index.handle, nullptr), 10u);
}

TEST(FlatRenameBatch, RenamesInOrderAsSingleRenamesWould) {
    filled_t filled(10);
    // 1 -> 11 then 11 -> 12 chains; 2 -> 1 takes the name 1 freed; 4 -> 4 counts.
    quorvex_key_t const from[] = {1, 11, 2, 4, 50};
    quorvex_key_t const to[] = {11, 12, 1, 4, 51};
    quorvex_error_t error = nullptr;
    // Stays 77 because no pair is refused; the absent key 50 is just left out of the count, giving
    // 4.
    std::size_t refused = 77;
    EXPECT_EQ(quorvex_rename_batch(filled.index.handle, from, to, 5, &refused, &error), 4u);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(refused, 77u);
    EXPECT_EQ(filled.index.keys(), (std::vector<quorvex_key_t>{1, 3, 4, 5, 6, 7, 8, 9, 10, 12}));

    // In a multi index renaming onto a key in use merges them.
    filled_t multi(3, true);
    quorvex_key_t const merged_from[] = {1, 2};
    quorvex_key_t const merged_to[] = {3, 3};
    EXPECT_EQ(quorvex_rename_batch(multi.index.handle, merged_from, merged_to, 2, nullptr, &error), 2u);
    EXPECT_EQ(quorvex_count(multi.index.handle, 3, &error), 3u);
}

TEST(FlatRenameBatch, ARefusedPairLeavesEveryKeyWhereItWas) {
    struct case_t {
        std::vector<quorvex_key_t> from, to;
        // Position in the batch, from 0, of the pair that stopped it.
        std::size_t refused;
        char const* message;
    };
    case_t const cases[] = {
        // 3 -> 20 is fine, then 4 -> 3 fine, then 5 -> 20 meets the 20 made by the first pair.
        {{3, 4, 5}, {20, 3, 20}, 2, "Renaming impossible, the key is already in use"},
        {{1, 2}, {30, 6}, 1, "Renaming impossible, the key is already in use"},
        {{1, 2}, {30, UINT64_MAX}, 1, "Key is reserved for removed entries"},
    };
    for (case_t const& tried : cases) {
        filled_t filled(10);
        std::vector<quorvex_key_t> const before = filled.index.keys();
        std::vector<std::uint8_t> const stream = filled.index.stream();
        quorvex_error_t error = nullptr;
        std::size_t refused = 99;
        EXPECT_EQ(quorvex_rename_batch(filled.index.handle, tried.from.data(), tried.to.data(), tried.from.size(),
                                       &refused, &error),
                  0u);
        EXPECT_STREQ(error, tried.message);
        EXPECT_EQ(refused, tried.refused);
        EXPECT_EQ(filled.index.keys(), before);
        // Comparing the whole stream catches differences that the list of keys would not show.
        EXPECT_EQ(filled.index.stream(), stream);
    }
}

TEST(FlatRenameBatch, ManyMovesBackAndForthNeverLoseAnEntry) {
    // Each move leaves a tombstone in the key table: thousands of them in
    // one batch must all fit without the batch failing half-way.
    std::size_t const count = 3000;
    filled_t filled(count);
    std::vector<quorvex_key_t> from, to;
    for (int round = 0; round != 4; ++round)
        for (quorvex_key_t key = 1; key <= count; ++key) {
            // Even rounds move key k to k + 100000, odd rounds bring it back; after four rounds,
            // 12000 pairs, the keys are 1 .. 3000 again.
            bool const out = round % 2 == 0;
            from.push_back(out ? key : key + 100000);
            to.push_back(out ? key + 100000 : key);
        }
    quorvex_error_t error = nullptr;
    EXPECT_EQ(quorvex_rename_batch(filled.index.handle, from.data(), to.data(), from.size(), nullptr, &error),
              4 * count);
    EXPECT_EQ(error, nullptr);
    std::vector<quorvex_key_t> expected(count);
    for (std::size_t i = 0; i != count; ++i)
        expected[i] = i + 1;
    EXPECT_EQ(filled.index.keys(), expected);
    // The key must still lead to its vector and a search for that vector must still answer with
    // the key, so both directions are checked.
    std::vector<float> const first = filled.index.get(1);
    quorvex_key_t key = 0;
    quorvex_distance_t distance = 0;
    EXPECT_EQ(quorvex_search(filled.index.handle, first.data(), quorvex_scalar_f32_k, 1, &key, &distance, &error), 1u);
    EXPECT_EQ(key, 1u);
}

TEST(FlatKeyBatches, ConcurrentReadersSeeABatchWholeOrNotAtAll) {
    // The batches run in order over keys 1 .. n; a reader that finds the
    // last key of a batch gone, then its first still there, saw it half-done.
    std::size_t const count = 4000, batch = 400;
    filled_t filled(count);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (std::size_t first = 1; first <= count; first += batch) {
                quorvex_key_t const last = first + batch - 1;
                // Looks for the old name first, then the new one, the same direction in which a
                // rename moves an entry: one renamed between the two lookups is still found. Asked
                // the other way round, it could be missed under both names.
                bool const last_gone = !quorvex_contains(filled.index.handle, last, nullptr) &&
                                       !quorvex_contains(filled.index.handle, last + 100000, nullptr);
                bool const first_here = quorvex_contains(filled.index.handle, first, nullptr);
                if (last_gone && first_here)
                    ++torn;
            }
        }
    });
    for (std::size_t first = 1; first <= count; first += batch) {
        std::vector<quorvex_key_t> from(batch), to(batch);
        for (std::size_t i = 0; i != batch; ++i) {
            from[i] = first + i;
            to[i] = first + i + 100000;
        }
        quorvex_error_t error = nullptr;
        // EXPECT, not ASSERT: returning early would destroy `reader` while it is joinable, which
        // terminates the process.
        EXPECT_EQ(quorvex_rename_batch(filled.index.handle, from.data(), to.data(), batch, nullptr, &error), batch);
    }
    for (std::size_t first = 1; first <= count; first += batch) {
        std::vector<quorvex_key_t> keys(batch);
        for (std::size_t i = 0; i != batch; ++i)
            keys[i] = first + i + 100000;
        quorvex_error_t error = nullptr;
        EXPECT_EQ(quorvex_remove_batch(filled.index.handle, keys.data(), batch, &error), batch);
    }
    // Must come before join, since the reader loops until it sees the flag.
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(quorvex_size(filled.index.handle, nullptr), 0u);
}
