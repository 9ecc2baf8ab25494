#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/dense_test_index.hpp"
#include "engine/dense/index_dense.hpp"
#include "engine/dense/stream_test_support.hpp"
#include "engine/metrics/kernel_test_support.hpp"

// A cosine index keeps every stored vector's sum of squares beside it and
// sums the query's once; every distance must still have the bits of the
// serial cosine, on every kernel set, however the vectors got there.

using namespace dense_test;
using slot_t = index_t::slot_t;
using kernel_test::same_result;

namespace {

constexpr std::size_t vector_count = 60;
/// Vectors that are all zeros, so that both zero-vector rules are met.
constexpr std::size_t zero_vectors[] = {0, 13};

bool is_zero_vector(std::size_t i) { return i == zero_vectors[0] || i == zero_vectors[1]; }

index_t make_cosine_index(scalar_kind_t kind, std::size_t dimensions) {
    index_t::state_result_t made =
        index_t::make(metric_punned_t::builtin(dimensions, metric_kind_t::cos_k, kind), {});
    EXPECT_FALSE(made.error) << made.error.release();
    index_t index = std::move(made.index);
    EXPECT_TRUE(index.try_reserve({vector_count, 1, 1}));
    return index;
}

/// Vectors of ordinary values with a few all-zero ones; signed bytes are
/// added as they are, the float kinds converted from binary32.
void add_vectors(index_t& index, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::size_t const dimensions = index.dimensions();
    for (std::size_t i = 0; i != vector_count; ++i) {
        quorvex::add_result_t added;
        if (index.scalar_kind() == scalar_kind_t::i8_k) {
            std::vector<std::int8_t> bytes(dimensions);
            for (std::int8_t& b : bytes)
                b = is_zero_vector(i) ? 0 : static_cast<std::int8_t>(byte(random));
            added = index.add(i, bytes.data());
        } else {
            std::vector<float> floats(dimensions);
            for (float& f : floats)
                f = is_zero_vector(i) ? 0.0f : value(random);
            added = index.add(i, floats.data());
        }
        ASSERT_FALSE(added.error) << added.error.release();
    }
}

/// Every way the graph measures, against the serial cosine of the stored
/// bytes: a caller's vector first (with its sum of squares known to the
/// proxy or not) and a slot first, one pair at a time and in batches, on
/// every kernel set the processor runs.
void expect_serial_cosines(index_t const& index, std::string const& label) {
    index_t::metric_proxy_t const plain = index.metric_proxy();
    ASSERT_TRUE(plain.extras.has_squares()) << label << ": the vectors keep no sums of squares";
    metric_punned_t const& metric = index.metric();
    quorvex::vector_store_t const& store = *plain.store;
    std::vector<slot_t> slots;
    for (std::size_t slot = 0; slot != store.slot_count(); ++slot)
        if (store.vector_at(static_cast<slot_t>(slot)))
            slots.push_back(static_cast<slot_t>(slot));
    ASSERT_FALSE(slots.empty()) << label;

    std::vector<kernel_test::kernel_target_t> sets = kernel_test::wide_sets();
    sets.push_back("serial");
    for (auto const& set : sets) {
        kernel_test::kernel_scope_t const scope(set);
        for (slot_t first : slots) {
            std::byte const* stored = store.vector_at(first);
            // A copy elsewhere, as a query is.
            std::vector<std::byte> const query(stored, stored + metric.bytes_per_vector());
            index_t::metric_proxy_t const knowing = index.metric_proxy(query.data());
            std::vector<float> by_vector(slots.size()), by_known(slots.size()), by_slot(slots.size());
            plain.batch(query.data(), slots.data(), slots.size(), by_vector.data());
            knowing.batch(query.data(), slots.data(), slots.size(), by_known.data());
            plain.batch(first, slots.data(), slots.size(), by_slot.data());
            for (std::size_t i = 0; i != slots.size(); ++i) {
                float const expected = metric(query.data(), store.vector_at(slots[i]));
                float const measured[] = {by_vector[i], by_known[i], by_slot[i], plain(query.data(), slots[i]),
                                          knowing(query.data(), slots[i]), plain(first, slots[i])};
                for (std::size_t way = 0; way != std::size(measured); ++way)
                    ASSERT_TRUE(same_result(measured[way], expected))
                        << label << ", set " << set << ", way " << way << ", slots " << first << " and " << slots[i]
                        << ": " << measured[way] << " against " << expected;
            }
        }
    }
}

struct case_t {
    scalar_kind_t kind;
    std::size_t dimensions;
};

constexpr case_t cases[] = {
    {scalar_kind_t::f64_k, 7},  {scalar_kind_t::f64_k, 33}, {scalar_kind_t::f32_k, 7},
    {scalar_kind_t::f32_k, 33}, {scalar_kind_t::f16_k, 7},  {scalar_kind_t::f16_k, 33},
    {scalar_kind_t::bf16_k, 7}, {scalar_kind_t::bf16_k, 33}, {scalar_kind_t::i8_k, 7},
    {scalar_kind_t::i8_k, 33},
};

std::string label_of(case_t c, char const* where) {
    return std::string(where) + ", kind " + std::to_string(int(c.kind)) + ", " + std::to_string(c.dimensions) +
           " dimensions";
}

} // namespace

TEST(StoredSquares, CosinesKeepTheSerialBitsWhereverTheVectorsCameFrom) {
    for (case_t const c : cases) {
        index_t index = make_cosine_index(c.kind, c.dimensions);
        add_vectors(index, unsigned(c.dimensions));
        expect_serial_cosines(index, label_of(c, "added"));

        stream_test::bytes_t stream = stream_test::stream_of(index);
        index_t loaded;
        quorvex::serialization_result_t load = loaded.load_from_buffer(stream.data(), stream.size());
        ASSERT_FALSE(load.error) << load.error.release();
        expect_serial_cosines(loaded, label_of(c, "loaded"));

        index_t viewed;
        quorvex::serialization_result_t view = viewed.view(
            quorvex::memory_mapped_file_t(reinterpret_cast<std::byte*>(stream.data()), stream.size()));
        ASSERT_FALSE(view.error) << view.error.release();
        expect_serial_cosines(viewed, label_of(c, "viewed"));
        EXPECT_EQ(stream_test::stream_of(viewed), stream) << label_of(c, "viewed") << ": the stream is unchanged";

        for (std::uint64_t key : {3, 13, 40})
            ASSERT_FALSE(index.remove(key).error);
        quorvex::compaction_result_t compacted = index.compact(2);
        ASSERT_FALSE(compacted.error) << compacted.error.release();
        ASSERT_EQ(compacted.dropped_count, 3u);
        expect_serial_cosines(index, label_of(c, "compacted"));

        if (HasFatalFailure())
            return;
    }
}

TEST(StoredSquares, SearchesFindWhatTheFullRoutineFindsOnTheSameGraph) {
    // An index whose metric becomes the cosine after vectors are stored has
    // no room for their sums and measures with the full routine; the same
    // graph loaded again keeps the sums. Both must answer alike, bit for bit.
    std::size_t const dimensions = 19;
    index_t::state_result_t made =
        index_t::make(metric_punned_t::builtin(dimensions, metric_kind_t::l2sq_k, scalar_kind_t::f32_k), {});
    ASSERT_FALSE(made.error);
    index_t full = std::move(made.index);
    ASSERT_TRUE(full.try_reserve({vector_count, 1, 1}));
    add_vectors(full, 5);
    full.change_metric(metric_punned_t::builtin(dimensions, metric_kind_t::cos_k, scalar_kind_t::f32_k));
    ASSERT_FALSE(full.metric_proxy().extras.has_squares());
    stream_test::bytes_t const stream = stream_test::stream_of(full);
    index_t kept;
    ASSERT_FALSE(kept.load_from_buffer(stream.data(), stream.size()).error);
    ASSERT_TRUE(kept.metric_proxy().extras.has_squares());

    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (int q = 0; q != 20; ++q) {
        std::vector<float> query(dimensions);
        for (float& f : query)
            f = q == 0 ? 0.0f : value(random);
        index_t::search_result_t a = full.search(query.data(), 10);
        index_t::search_result_t b = kept.search(query.data(), 10);
        ASSERT_EQ(a.size(), b.size()) << "query " << q;
        for (std::size_t i = 0; i != a.size(); ++i) {
            EXPECT_EQ(a.key(i), b.key(i)) << "query " << q << " rank " << i;
            EXPECT_TRUE(same_result(a.distance(i), b.distance(i))) << "query " << q << " rank " << i;
        }
    }
}

TEST(StoredSquares, SumsStayKeptThroughAChangeOfMetric) {
    // Vectors added while the metric is another one still get their sums,
    // which depend on the scalar kind alone, for when the cosine returns.
    std::size_t const dimensions = 9;
    index_t index = make_cosine_index(scalar_kind_t::bf16_k, dimensions);
    ASSERT_TRUE(index.try_reserve({2 * vector_count, 1, 1}));
    add_vectors(index, 21);
    index.change_metric(metric_punned_t::builtin(dimensions, metric_kind_t::l2sq_k, scalar_kind_t::bf16_k));
    EXPECT_FALSE(index.metric_proxy().extras.has_squares()) << "squared L2 takes no sums";
    std::mt19937 random(2);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for (std::size_t i = 0; i != vector_count; ++i) {
        std::vector<float> floats(dimensions);
        for (float& f : floats)
            f = value(random);
        ASSERT_FALSE(index.add(vector_count + i, floats.data()).error);
    }
    index.change_metric(metric_punned_t::builtin(dimensions, metric_kind_t::cos_k, scalar_kind_t::bf16_k));
    expect_serial_cosines(index, "changed back to the cosine");
}
