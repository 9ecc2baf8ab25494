/*
 * Checks that compacting a dense index drops the removed entries, keeps the live ones with their
 * configuration, and changes nothing when it is refused or runs out of memory. Tests usually build
 * an index with `churned_index`, take its entries or its saved stream, compact it and compare.
 * `entries_of` compares what the index holds regardless of slots and links, while the stream
 * compares exact bytes, which suits repeated runs and failures. The test of failing allocations
 * sets a page limit outside the index and must lift it after each attempt.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/index_dense.hpp"
#include "engine/memory/memory_mapping_allocator_testing.hpp"
#include "stream_test_support.hpp"

using namespace stream_test;
using quorvex::index_dense_config_t;
using quorvex::metric_kind_t;
using quorvex::scalar_kind_t;

namespace {

/// The vectors of every entry, by key.
using entries_t = std::multimap<std::uint64_t, bytes_t>;

/// The bytes of every entry of keys 0 .. `keys` - 1, read back through
/// `get` as f64, which every stored kind converts to without loss.
entries_t entries_of(index_t const& index, std::size_t keys, std::size_t per_key = 1) {
    // A key that is not stored gives no vectors and so no entry, which makes a removed key that
    // came back visible as a difference. The buffer holds `per_key` vectors for one key, so
    // callers pass the largest number a key can have. Values are kept as bytes so that the
    // comparison is by bits and not by floating-point equality.
    entries_t entries;
    std::vector<double> values(per_key * index.dimensions());
    for (std::uint64_t key = 0; key != keys; ++key) {
        std::size_t const found = index.get(key, values.data(), per_key);
        for (std::size_t i = 0; i != found; ++i) {
            auto const* first = reinterpret_cast<std::uint8_t const*>(values.data() + i * index.dimensions());
            entries.emplace(key, bytes_t(first, first + index.dimensions() * sizeof(double)));
        }
    }
    return entries;
}

/// The removed count of the header of `index`'s saved stream.
std::uint64_t saved_removed_count(index_t const& index) {
    // Reads the count from the saved bytes, and so checks what a later load would be given.
    // `layout_t` finds where the header starts in this stream.
    bytes_t const bytes = stream_of(index);
    layout_t const layout(bytes);
    return read_at<std::uint64_t>(bytes, layout.header + 25);
}

/// Reads the one vector stored under `key` into `query`, of its size.
void stored_as_query(index_t const& index, std::uint64_t key, std::vector<float>& query) {
    std::vector<double> stored(query.size());
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. `query` must already have the size of a stored
    // vector.
    ASSERT_EQ(index.get(key, stored.data()), 1u);
    std::copy(stored.begin(), stored.end(), query.begin());
}

/// An index of `count` random vectors under keys 0 .. count - 1, reserved
/// for one thread, with every key but the multiples of `kept_every` removed.
index_t churned_index(std::size_t count, std::size_t dimensions, std::size_t kept_every,
                      scalar_kind_t kind = scalar_kind_t::f32_k, metric_kind_t metric = metric_kind_t::l2sq_k,
                      index_dense_config_t config = {}) {
    index_t index = make_index(dimensions, metric, config, count, kind);
    // The fixed seed makes two calls with equal arguments add the same vectors in the same order,
    // which the test of repeated compaction depends on.
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-4, 4);
    std::vector<float> vector(dimensions);
    for (std::uint64_t key = 0; key != count; ++key) {
        for (float& value : vector)
            value = std::round(uniform(generator) * 8) / 8;
        quorvex::add_result_t added = index.add(key, vector.data());
        EXPECT_FALSE(added.error) << added.error.release();
    }
    // Key 0 is a multiple of everything and thus stays. A `kept_every` larger than `count` leaves
    // it as the only entry.
    for (std::uint64_t key = 0; key != count; ++key) {
        if (key % kept_every != 0) {
            EXPECT_EQ(index.remove(key).changed_count, 1u);
        }
    }
    return index;
}

} // namespace

TEST(DenseCompaction, KeepsEveryLiveEntryBitForBitInEveryKind) {
    struct case_t {
        scalar_kind_t kind;
        metric_kind_t metric;
        std::size_t dimensions;
    };
    case_t const cases[] = {
        {scalar_kind_t::f32_k, metric_kind_t::l2sq_k, 12}, {scalar_kind_t::f64_k, metric_kind_t::ip_k, 12},
        {scalar_kind_t::f16_k, metric_kind_t::cos_k, 12},  {scalar_kind_t::bf16_k, metric_kind_t::l2sq_k, 12},
        {scalar_kind_t::i8_k, metric_kind_t::cos_k, 12},   {scalar_kind_t::b1x8_k, metric_kind_t::hamming_k, 64},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::size_t const count = 300;
        index_t index = churned_index(count, c.dimensions, 4, c.kind, c.metric);
        // Taken from the index and not from the input vectors, so the precision a kind loses on
        // storing does not count as a difference. 75 of the 300 entries are live here, and 225 are
        // to be dropped.
        entries_t const before = entries_of(index, count);
        std::size_t const capacity = index.capacity();
        ASSERT_EQ(before.size(), count / 4);
        ASSERT_EQ(saved_removed_count(index), count - count / 4);

        quorvex::compaction_result_t compacted = index.compact(1);
        ASSERT_FALSE(compacted.error) << compacted.error.release();
        EXPECT_EQ(compacted.dropped_count, count - count / 4);
        EXPECT_EQ(index.size(), count / 4);
        EXPECT_EQ(index.graph()->size(), count / 4) << "slots renumbered densely";
        EXPECT_EQ(saved_removed_count(index), 0u);
        EXPECT_EQ(entries_of(index, count), before);
        // The room reserved earlier stays, although only a quarter of the entries are left.
        EXPECT_EQ(index.capacity(), capacity);
        EXPECT_EQ(index.scalar_kind(), c.kind);
        EXPECT_EQ(index.metric().metric_kind(), c.metric);
        for (std::uint64_t key = 1; key < count; key += 4)
            EXPECT_FALSE(index.contains(key));
    }
}

TEST(DenseCompaction, KeepsConfigurationSlotOrderAndRoomForMore) {
    index_dense_config_t config;
    config.connectivity = 6;
    config.expansion_add = 40;
    index_t index = churned_index(200, 8, 3, scalar_kind_t::f32_k, metric_kind_t::l2sq_k, config);
    // Zero is set on purpose: the check below fails if compaction puts a default in its place.
    index.change_expansion_search(0);
    index_t::graph_t::key_t previous = 0;
    ASSERT_FALSE(index.compact(1).error);
    EXPECT_EQ(index.config().connectivity, 6u);
    EXPECT_EQ(index.config().base_connectivity, 12u);
    EXPECT_EQ(index.config().expansion_add, 40u);
    EXPECT_EQ(index.config().expansion_search, 0u);
    EXPECT_EQ(index.limits().threads(), 1u);
    // The live entries keep their relative order: keys were added ascending.
    for (std::size_t slot = 0; slot != index.graph()->size(); ++slot) {
        index_t::graph_t::key_t const key = index.graph()->node_at(slot).key();
        EXPECT_TRUE(slot == 0 || key > previous);
        EXPECT_EQ(key % 3, 0u);
        previous = key;
    }
    // The capacity kept means the removed half can come back without a reservation.
    std::vector<float> const values = vector_of(1, 8);
    // Keys 1, 4, ... 199 are 67 additions to 67 live entries, 134 in all and within the 200 places
    // reserved at the start.
    for (std::uint64_t key = 1; key < 200; key += 3)
        EXPECT_FALSE(index.add(key, values.data()).error.release());
}

TEST(DenseCompaction, OneThreadGivesTheSameIndexEveryTime) {
    // Two separate indexes are needed, since compacting one index twice would start the second
    // time from a graph without removed entries.
    index_t first = churned_index(400, 16, 5);
    index_t second = churned_index(400, 16, 5);
    ASSERT_FALSE(first.compact(1).error);
    ASSERT_FALSE(second.compact(1).error);
    EXPECT_EQ(stream_of(first), stream_of(second));
}

TEST(DenseCompaction, SearchesFindEveryLiveEntryAndNoRemovedOne) {
    std::size_t const count = 2000;
    index_t index = churned_index(count, 16, 20);
    ASSERT_FALSE(index.compact(1).error);
    std::vector<float> query(16);
    std::size_t found_itself = 0;
    for (std::uint64_t key = 0; key < count; key += 20) {
        ASSERT_NO_FATAL_FAILURE(stored_as_query(index, key, query));
        std::vector<std::uint64_t> const near = keys_near(index, query.data(), 10);
        ASSERT_EQ(near.size(), 10u);
        // The query is the stored vector itself, at distance zero, so its own key has to come
        // first for all 100 live entries.
        found_itself += near[0] == key;
        for (std::uint64_t neighbour : near)
            EXPECT_EQ(neighbour % 20, 0u);
    }
    EXPECT_EQ(found_itself, count / 20);
}

TEST(DenseCompaction, MultiIndexKeepsEveryVectorOfEveryKey) {
    index_dense_config_t config;
    config.multi = true;
    index_t index = make_index(6, metric_kind_t::l2sq_k, config, 300);
    for (std::uint64_t key = 0; key != 60; ++key)
        for (std::size_t copy = 0; copy != 3; ++copy) {
            // Each copy gets its own number, 3 * key + copy, so that losing one vector and
            // repeating another would show.
            std::vector<float> const values = vector_of(key * 3 + copy, 6);
            ASSERT_FALSE(index.add(key, values.data()).error);
        }
    // Of 180 vectors, the 30 even keys lose three each, which leaves 90.
    for (std::uint64_t key = 0; key != 60; key += 2)
        ASSERT_EQ(index.remove(key).changed_count, 3u);
    entries_t const before = entries_of(index, 60, 3);
    ASSERT_EQ(before.size(), 90u);

    ASSERT_FALSE(index.compact(1).error);
    EXPECT_EQ(index.size(), 90u);
    EXPECT_EQ(index.graph()->size(), 90u);
    for (std::uint64_t key = 1; key < 60; key += 2)
        EXPECT_EQ(index.count(key), 3u);
    // A key's vectors come back in key-table order, which may differ: compare as multisets.
    entries_t const after = entries_of(index, 60, 3);
    for (std::uint64_t key = 0; key != 60; ++key) {
        // A multimap keeps equal keys in the order of insertion, so comparing the two maps
        // directly would depend on the order in which `get` returned the vectors. Sorting the
        // vectors of each key removes that.
        auto sorted_values = [key](entries_t const& entries) {
            std::vector<bytes_t> values;
            auto range = entries.equal_range(key);
            for (auto it = range.first; it != range.second; ++it)
                values.push_back(it->second);
            std::sort(values.begin(), values.end());
            return values;
        };
        EXPECT_EQ(sorted_values(after), sorted_values(before)) << key;
    }
}

TEST(DenseCompaction, EmptyIndexAndShellCompactToThemselves) {
    index_t empty = make_index(4);
    ASSERT_FALSE(empty.compact(2).error);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.dimensions(), 4u);

    // Only key 0 survives the building, and removing it leaves 50 slots that hold nothing but
    // removed entries.
    index_t everything_removed = churned_index(50, 4, 1000);
    ASSERT_EQ(everything_removed.size(), 1u);
    ASSERT_EQ(everything_removed.remove(0).changed_count, 1u);
    quorvex::compaction_result_t compacted = everything_removed.compact(3);
    ASSERT_FALSE(compacted.error);
    EXPECT_EQ(compacted.dropped_count, 50u);
    EXPECT_EQ(everything_removed.graph()->size(), 0u);

    // An index that was never set up has no graph. Compacting it must succeed and must not create
    // one.
    index_t shell;
    EXPECT_FALSE(shell.compact(1).error);
    EXPECT_EQ(shell.graph(), nullptr);
}

TEST(DenseCompaction, ViewIsRefusedAndKeptAsItWas) {
    index_t source = churned_index(100, 8, 2);
    // Declared before `viewer`, so the memory given to the view is destroyed after it.
    bytes_t bytes = stream_of(source);
    index_t viewer;
    quorvex::serialization_result_t viewed =
        viewer.view(quorvex::memory_mapped_file_t(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(viewed.error) << viewed.error.release();
    quorvex::compaction_result_t refused = viewer.compact(1);
    EXPECT_EQ(message_of(refused.error), "Can't compact an immutable index");
    EXPECT_TRUE(viewer.graph()->is_immutable());
    EXPECT_EQ(viewer.size(), 50u);
    // Half of the entries in the stream are removed ones, so equal bytes show that the refusal
    // came before anything was dropped.
    EXPECT_EQ(stream_of(viewer), bytes);
}

// Vectors of 1 MiB fill the vector arena's first page (8 MiB) after 7
// entries, so the limits below refuse the first vector page, the first node
// page, and the second vector page part-way through the rebuild.
TEST(DenseCompaction, FailureAtAnyAllocationLeavesTheIndexAsItWas) {
    std::size_t const dimensions = 262144;
    index_dense_config_t config;
    config.connectivity = 3;
    config.expansion_add = 4;
    index_t index = churned_index(14, dimensions, 3, scalar_kind_t::f32_k, metric_kind_t::l2sq_k, config);
    ASSERT_EQ(index.size(), 5u);
    // Adds keys 101, 104, 107, 110 and 113 to the live keys 0, 3, 6, 9 and 12. The graph still has
    // 14 slots afterwards, so the five took slots of removed entries, and compaction has four left
    // to drop.
    for (std::uint64_t key = 1; key < 14; key += 3) {
        std::vector<float> const values = vector_of(key, dimensions);
        ASSERT_FALSE(index.add(100 + key, values.data()).error);
    }
    ASSERT_EQ(index.size(), 10u);
    ASSERT_EQ(index.graph()->size(), 14u);
    bytes_t const before = stream_of(index);
    // The same vector as the one stored under key 104, which is why the last check expects that
    // key as the nearest.
    std::vector<float> const query = vector_of(4, dimensions);
    std::vector<std::uint64_t> const near_before = keys_near(index, query.data(), 5);

    std::size_t failures = 0;
    for (std::size_t pages = 0;; ++pages) {
        ASSERT_LT(pages, 10u) << "a compaction this small needs few pages";
        // Each pass allows one page more. The ten live vectors need a second vector page after the
        // first seven, so with the node page at least three limits make the rebuild fail.
        quorvex::detail::map_pages_left = pages;
        quorvex::compaction_result_t compacted = index.compact(1);
        // Lifted at once, so that saving and searching below are not limited.
        quorvex::detail::map_pages_left = std::numeric_limits<std::size_t>::max();
        if (!compacted.error)
            break;
        ++failures;
        EXPECT_EQ(message_of(compacted.error), "Out of memory!") << pages;
        EXPECT_EQ(stream_of(index), before) << pages;
        EXPECT_EQ(keys_near(index, query.data(), 5), near_before) << pages;
    }
    EXPECT_GE(failures, 3u);
    EXPECT_EQ(index.graph()->size(), 10u);
    EXPECT_EQ(keys_near(index, query.data(), 1).at(0), 104u);
}

TEST(DenseCompactionConcurrency, ManyThreadsKeepEveryEntry) {
    std::size_t const count = 3000;
    index_t index = churned_index(count, 16, 3);
    // Reserves for two threads, fewer than the four used for compacting, so that the thread limit
    // has to rise.
    ASSERT_TRUE(index.try_reserve({count, 2, 2}));
    entries_t const before = entries_of(index, count);

    quorvex::compaction_result_t compacted = index.compact(4);
    ASSERT_FALSE(compacted.error) << compacted.error.release();
    EXPECT_EQ(index.graph()->size(), count / 3);
    EXPECT_EQ(entries_of(index, count), before);
    EXPECT_EQ(index.limits().threads(), 4u) << "raised to the threads used";
    EXPECT_EQ(saved_removed_count(index), 0u);
    std::vector<float> query(16);
    std::size_t found_itself = 0;
    for (std::uint64_t key = 0; key < count; key += 3) {
        ASSERT_NO_FATAL_FAILURE(stored_as_query(index, key, query));
        found_itself += keys_near(index, query.data(), 1).at(0) == key;
    }
    // Asks for 950 of the 1000 entries to find themselves, while the stored entries above must
    // match exactly. The multiplication comes before the division, so the integer arithmetic loses
    // nothing.
    EXPECT_GE(found_itself, count / 3 * 95 / 100);
}
