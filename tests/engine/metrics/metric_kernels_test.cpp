/*
 * Holds the batched distance kernels to the results of the single-pair routine, which serves as
 * the reference throughout. Expected distances come from calling the metric on one pair at a time;
 * a scope then puts the process on one kernel set, with some processor features hidden, and the
 * same pairs are measured in batches. The active set and the hidden features are state of the
 * whole process, so a test that changes them restores them before it ends. Further tests cover how
 * sets are chosen, hidden and switched, also between threads, and the exact search built on them.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/platform/processor_features.hpp"
#include "engine/metrics/exact_search.hpp"
#include "engine/metrics/kernel_test_support.hpp"
#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/metric_punned.hpp"
#include "engine/metrics/scalar_types.hpp"

// Every batched kernel of every instruction set the processor runs gives the
// bits of the serial routine, pair by pair.

using namespace ostra::quorvex;
using namespace kernel_test;

namespace {

/// Batches of every size up to two full registers of the widest set and one more.
std::vector<std::size_t> batch_sizes(bool long_vectors) {
    // Long vectors get a few sizes on either side of multiples of eight, which keeps the run
    // short. Both lists ascend and end at 65, the pool size of the main tests; callers rely on the
    // order to stop at the first size that exceeds their pool.
    if (long_vectors)
        return {1, 3, 8, 9, 16, 17, 33, 65};
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= 65; ++size)
        sizes.push_back(size);
    return sizes;
}

// Pools count stored scalars, while a metric counts dimensions. A scalar of the bit kind is a byte
// of eight dimensions, so 25 elements make 200 dimensions; for other kinds the two counts agree.
std::size_t dimensions_for(scalar_kind_t kind, std::size_t elements) {
    return kind == scalar_kind_t::b1x8_k ? elements * 8 : elements;
}

/// Compares every batch of the pool against the single-pair routine, on each wide set.
void expect_batches_match(metric_punned_t const& metric, vector_pool_t const& pool, bool long_vectors,
                          char const* fill_name) {
    // The expected values are taken before any scope opens, and once for all sets, so each set is
    // held to the same numbers.
    std::size_t const count = pool.vectors.size();
    std::vector<float> expected(count);
    for (std::size_t i = 0; i != count; ++i)
        expected[i] = metric(pool.query, pool.vectors[i]);
    for (kernel_target_t const& set : wide_sets()) {
        kernel_scope_t const scope(set);
        std::vector<float> distances(count);
        for (std::size_t size : batch_sizes(long_vectors)) {
            // Small pools end the sweep early: with three vectors, the long list runs only sizes 1
            // and 3.
            if (size > count)
                break;
            // Starting past the first vector shifts which vector lands in which lane.
            std::size_t const first = size < count ? (size * 7) % (count - size + 1) : 0;
            // Refilling before each batch keeps a right answer of an earlier batch from hiding a
            // lane the kernel left unwritten, and lets the tail be checked for stray writes.
            std::fill(distances.begin(), distances.end(), -7.0f);
            metric.batch(pool.query, pool.vectors.data() + first, size, distances.data());
            for (std::size_t i = 0; i != size; ++i)
                ASSERT_TRUE(same_result(distances[i], expected[first + i]))
                    << set << " metric " << char(metric.metric_kind()) << " kind " << int(metric.scalar_kind())
                    << " elements " << metric.dimensions() << " fill " << fill_name << " batch " << size
                    << " lane " << i << ": " << distances[i] << " against " << expected[first + i];
            // Kernels may work on whole registers, yet only the first `size` results belong to the
            // caller. The rest must keep the filler's bits.
            for (std::size_t i = size; i != count; ++i)
                ASSERT_EQ(bits_of(distances[i]), bits_of(-7.0f)) << "wrote past the batch";
        }
        // A batch of one goes to the serial routine when the kernel is no
        // faster for it; the kernel itself must still be exact there.
        if (metric.kernel_slot() != kernel_slot_t::none_k) {
            // The slot belongs to the metric, the table to the active set, so the lookup has to
            // happen inside the scope. The pointer is called without a null check: wide sets fill
            // every slot, which a test below asserts.
            batch_kernel_t const kernel = active_kernel_set().kernels[std::size_t(metric.kernel_slot())];
            // Kernels take stored scalars, so bit dimensions are rounded up to whole bytes: 200
            // give 25, and 201 would give 26.
            std::size_t const elements =
                metric.scalar_kind() == scalar_kind_t::b1x8_k ? (metric.dimensions() + 7) / 8 : metric.dimensions();
            // A sample is enough for the direct call: from a pool of 65 it takes vectors 0, 13,
            // 26, 39 and 52.
            for (std::size_t i = 0; i < count; i += 13) {
                float distance = -7.0f;
                kernel(pool.query, pool.vectors.data() + i, 1, elements, &distance);
                ASSERT_TRUE(same_result(distance, expected[i])) << set << " kernel alone, metric "
                                                                << char(metric.metric_kind()) << " lane " << i;
            }
        }
    }
}

} // namespace

// Sweeps every metric, kind, length and fill. Lengths 0 to 70 include the empty vector and every
// remainder a register-wide loop can leave; 784 and 1536 add long runs. The fixed seed makes a
// failure repeatable.
TEST(MetricKernels, EveryProcessorSetGivesTheSerialBits) {
    if (wide_sets().empty())
        GTEST_SKIP() << "the processor runs only the serial set";
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 70; ++length)
        lengths.push_back(length);
    lengths.push_back(784);
    lengths.push_back(1536);
    std::mt19937 random(20261222);
    for (metric_kind_t metric_kind : all_metrics)
        for (scalar_kind_t kind : all_kinds)
            for (std::size_t length : lengths) {
                metric_punned_t const metric =
                    metric_punned_t::builtin(dimensions_for(kind, length), metric_kind, kind);
                // Not every pair of metric and kind has a built-in routine; those without one are
                // passed over.
                if (!metric.usable())
                    continue;
                bool const long_vectors = length > 70;
                for (fill_t fill : all_fills) {
                    vector_pool_t const pool(kind, length, 65, fill, random);
                    expect_batches_match(metric, pool, long_vectors, fill_name(fill));
                    // A fatal assertion returns only from the helper it stands in. Without this
                    // check the sweep would go on and report the same fault for many more pools.
                    if (HasFatalFailure())
                        return;
                }
            }
}

TEST(MetricKernels, CosinesFromGivenSquaresGiveTheSerialBits) {
    // The sums of squares are summed once per vector, apart from the cross
    // sums, and handed to the pair routine and to every set's kernels.
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 70; ++length)
        lengths.push_back(length);
    lengths.push_back(784);
    lengths.push_back(1536);
    std::vector<kernel_target_t> sets = wide_sets();
    // The serial set joins here because `batch_from_squares` must also be exact where no wide
    // kernel does the work.
    sets.push_back("serial");
    std::mt19937 random(20261225);
    for (scalar_kind_t kind : all_kinds)
        for (std::size_t length : lengths) {
            metric_punned_t const metric = metric_punned_t::builtin(length, metric_kind_t::cos_k, kind);
            if (!metric.usable())
                continue;
            // Checked first, since everything below calls `squares` and the routines that take its
            // results.
            ASSERT_TRUE(metric.takes_squares()) << "kind " << int(kind);
            bool const long_vectors = length > 70;
            for (fill_t fill : all_fills) {
                vector_pool_t const pool(kind, length, 65, fill, random);
                std::size_t const count = pool.vectors.size();
                // The query's sum is taken once per pool and reused for each pair and batch, which
                // is the sharing this interface exists for.
                double const query_squares = metric.squares(pool.query);
                std::vector<double> squares(count);
                std::vector<float> expected(count);
                for (std::size_t i = 0; i != count; ++i) {
                    squares[i] = metric.squares(pool.vectors[i]);
                    expected[i] = metric(pool.query, pool.vectors[i]);
                    ASSERT_TRUE(same_result(metric.from_squares(pool.query, query_squares, pool.vectors[i], squares[i]),
                                            expected[i]))
                        << "pair, kind " << int(kind) << " elements " << length << " fill " << fill_name(fill);
                }
                for (auto const& set : sets) {
                    kernel_scope_t const scope(set);
                    std::vector<float> distances(count);
                    // No check against the pool size is needed: the pool holds 65 vectors and no
                    // listed size is larger.
                    for (std::size_t size : batch_sizes(long_vectors)) {
                        // Size 9 of 65 starts at 63 % 57 = 6 and covers vectors 6 to 14; the
                        // remainder keeps the batch inside the pool. A full batch of 65 starts at
                        // 0.
                        std::size_t const first = size < count ? (size * 7) % (count - size + 1) : 0;
                        std::fill(distances.begin(), distances.end(), -7.0f);
                        // Vectors and squares are shifted by the same offset, so that each lane
                        // gets the sum of its own vector. Shifting only one would pair a vector
                        // with another's length.
                        metric.batch_from_squares(pool.query, query_squares, pool.vectors.data() + first,
                                                  squares.data() + first, size, distances.data());
                        for (std::size_t i = 0; i != size; ++i)
                            ASSERT_TRUE(same_result(distances[i], expected[first + i]))
                                << set << " kind " << int(kind) << " elements " << length << " fill "
                                << fill_name(fill) << " batch " << size << " lane " << i << ": " << distances[i]
                                << " against " << expected[first + i];
                        for (std::size_t i = size; i != count; ++i)
                            ASSERT_EQ(bits_of(distances[i]), bits_of(-7.0f)) << "wrote past the batch";
                    }
                    // Cosine kernels have a table of their own, indexed by the same slot. An empty
                    // entry means the set has no such kernel, and the direct call is left out.
                    if (cosine_kernel_t const kernel = active_kernel_set().cosine[std::size_t(metric.kernel_slot())])
                        for (std::size_t i = 0; i < count; i += 13) {
                            float distance = -7.0f;
                            kernel(pool.query, query_squares, pool.vectors.data() + i, squares.data() + i, 1, length,
                                   &distance);
                            ASSERT_TRUE(same_result(distance, expected[i])) << set << " kernel alone, lane " << i;
                        }
                }
            }
        }
}

// Squares may be taken exactly when the metric is a usable built-in cosine. Unusable combinations
// must answer no as well, so none are skipped here.
TEST(MetricKernels, OnlyTheBuiltInCosinesTakeSquares) {
    for (metric_kind_t metric_kind : all_metrics)
        for (scalar_kind_t kind : all_kinds) {
            metric_punned_t const metric = metric_punned_t::builtin(16, metric_kind, kind);
            EXPECT_EQ(metric.takes_squares(), metric_kind == metric_kind_t::cos_k && metric.usable())
                << char(metric_kind) << " kind " << int(kind);
        }
    // The plus sign turns the lambda into a plain function pointer. Although labelled cosine, the
    // metric must refuse squares, because a caller's routine takes only two vectors and has no way
    // to use them.
    auto const routine = +[](void const*, void const*) -> float { return 0; };
    EXPECT_FALSE(metric_punned_t::from_caller(16, metric_kind_t::cos_k, scalar_kind_t::f32_k, routine).takes_squares());
}

TEST(MetricKernels, BitSumsAtTheLongestKernelLengthStayExact) {
    if (wide_sets().empty())
        GTEST_SKIP() << "the processor runs only the serial set";
    // All bits set: the binary32 sums of the serial routines reach 2^23 and 2^24.
    std::mt19937 random(7);
    // The second length is one byte past the kernels' limit, so the results are checked on both
    // sides of it.
    for (std::size_t bytes : {bit_kernel_max_bytes, bit_kernel_max_bytes + 1})
        for (metric_kind_t metric_kind : {metric_kind_t::hamming_k, metric_kind_t::tanimoto_k,
                                          metric_kind_t::sorensen_k}) {
            metric_punned_t const metric = metric_punned_t::builtin(bytes * 8, metric_kind, scalar_kind_t::b1x8_k);
            // Setting every bit makes the counts as large as the length allows, where a binary32
            // sum would first lose exactness.
            vector_pool_t const pool(scalar_kind_t::b1x8_k, bytes, 3, fill_t::ones_k, random);
            expect_batches_match(metric, pool, true, "ones");
        }
}

TEST(MetricKernels, ManhattanOfSignedBytesStaysExactAtTheLongestKernelLength) {
    if (wide_sets().empty())
        GTEST_SKIP() << "the processor runs only the serial set";
    // Differences of 255 each: the binary32 lanes reach 65536 x 255, just below
    // 2^24; one element more goes to the integer sum of the serial routine.
    for (std::size_t elements : {manhattan_i8_kernel_max_elements, manhattan_i8_kernel_max_elements + 1}) {
        metric_punned_t const metric = metric_punned_t::builtin(elements, metric_kind_t::manhattan_k, scalar_kind_t::i8_k);
        // Pins the limit itself: the longest permitted length still has a kernel slot, and one
        // element more has none.
        EXPECT_EQ(metric.kernel_slot() == kernel_slot_t::none_k, elements > manhattan_i8_kernel_max_elements);
        // -128 against 127 is the widest gap two signed bytes can have, 255, so each element adds
        // the largest possible term.
        std::vector<std::int8_t> const query(elements, -128);
        // Nine rows leave a partly filled register at four, eight or sixteen lanes, so padding is
        // exercised at the extreme sums too.
        std::vector<std::vector<std::int8_t>> const stored(9, std::vector<std::int8_t>(elements, 127));
        std::vector<void const*> vectors;
        for (auto const& vector : stored)
            vectors.push_back(vector.data());
        for (kernel_target_t const& set : wide_sets()) {
            kernel_scope_t const scope(set);
            std::vector<float> distances(vectors.size());
            metric.batch(query.data(), vectors.data(), vectors.size(), distances.data());
            // The expected value is exact in binary32 for both lengths: 65537 x 255 = 16711935 is
            // still below 2^24 = 16777216.
            for (float distance : distances)
                EXPECT_EQ(distance, static_cast<float>(elements * 255)) << set << " " << elements;
        }
    }
}

TEST(MetricKernels, CallerMetricsAreCalledOncePerPair) {
    // Static, because a lambda that becomes a function pointer can capture nothing. It is reset on
    // the next line, as its value outlives a run of the test when tests are repeated in one
    // process.
    static int calls;
    calls = 0;
    auto const routine = +[](void const* a, void const* b) -> float {
        ++calls;
        return float(*static_cast<float const*>(a) - *static_cast<float const*>(b));
    };
    metric_punned_t const metric =
        metric_punned_t::from_caller(1, metric_kind_t::l2sq_k, scalar_kind_t::f32_k, routine);
    // Nothing is known about the order of arguments in a caller's routine, so the metric may not
    // claim that they can be swapped.
    EXPECT_FALSE(metric.symmetric());
    float const query = 10, values[3] = {1, 2, 3};
    void const* vectors[3] = {&values[0], &values[1], &values[2]};
    float distances[3];
    metric.batch(&query, vectors, 3, distances);
    EXPECT_EQ(calls, 3);
    // The difference keeps its sign, so the result also shows the order of arguments: query first
    // gives 10 - 1 = 9, the reverse would give -9.
    EXPECT_EQ(distances[0], 9.0f);
    EXPECT_EQ(distances[2], 7.0f);
}

TEST(KernelSets, SerialIsAlwaysThereAndUnknownNamesChangeNothing) {
    // A copy of the name, to compare with after the refused changes and again after the scope has
    // ended.
    std::string const before = active_kernel_set().name;
    EXPECT_TRUE(kernel_set_available("serial"));
    EXPECT_FALSE(change_kernel_set("sse9"));
    EXPECT_FALSE(change_kernel_set(""));
    EXPECT_EQ(before, active_kernel_set().name);
    {
        kernel_scope_t const scope("serial");
        EXPECT_STREQ(active_kernel_set().name, "serial");
        // The serial set holds no batch kernels at all, so code that takes a kernel from the
        // active table directly must expect null on it.
        for (batch_kernel_t kernel : active_kernel_set().kernels)
            EXPECT_EQ(kernel, nullptr);
    }
    EXPECT_EQ(before, active_kernel_set().name);
    for (kernel_target_t const& set : wide_sets()) {
        kernel_scope_t const scope(set);
        // Compared with the set's name and not the label, as the form labelled "avx512f" runs the
        // set "avx512".
        EXPECT_STREQ(active_kernel_set().name, set.set);
        for (batch_kernel_t kernel : active_kernel_set().kernels)
            EXPECT_NE(kernel, nullptr) << set;
        for (kernel_slot_t slot : {kernel_slot_t::cos_f64_k, kernel_slot_t::cos_f32_k, kernel_slot_t::cos_f16_k,
                                   kernel_slot_t::cos_bf16_k, kernel_slot_t::cos_i8_k})
            EXPECT_NE(active_kernel_set().cosine[std::size_t(slot)], nullptr) << set << " slot " << int(slot);
    }
}

// Shows that hiding features acts on what the process believes about its processor, and that
// leaving the scope gives the features back.
TEST(KernelSets, HiddenFeaturesTakeTheirSetsAway) {
    processor_features_t const present = processor_features();
    if (!present.avx2)
        GTEST_SKIP() << "the processor runs only the serial set";
    // In these structs true means hidden, the reverse of what the same fields say in `present`.
    processor_features_t no_avx512{}, nothing{};
    no_avx512.avx512f = no_avx512.avx512bw = true;
    nothing.avx2 = nothing.f16c = nothing.avx512f = nothing.avx512bw = true;
    {
        kernel_scope_t const scope(kernel_target_t("avx2", "avx2", no_avx512));
        EXPECT_FALSE(kernel_set_available("avx512"));
        // Known and available differ: "avx512" stays a known name, but cannot be switched to while
        // its features are hidden, and the refused change leaves AVX2 active.
        EXPECT_FALSE(change_kernel_set("avx512"));
        EXPECT_TRUE(kernel_set_known("avx512"));
        EXPECT_STREQ(active_kernel_set().name, "avx2");
    }
    {
        kernel_scope_t const scope(kernel_target_t("none", "serial", nothing));
        EXPECT_FALSE(kernel_set_available("avx2"));
        EXPECT_FALSE(processor_features().f16c);
    }
    // Both scopes have ended, so the features must read as they did at the start; otherwise later
    // tests would run on a lesser processor.
    EXPECT_EQ(processor_features().avx512f, present.avx512f);
    EXPECT_EQ(processor_features().avx2, present.avx2);
}

TEST(KernelSets, AvxFiveTwelveWithoutBwKeepsTheAvx2ByteSums) {
    processor_features_t const present = processor_features();
    if (!present.avx512f || !present.avx512bw)
        GTEST_SKIP() << "the processor lacks AVX-512BW";
    // The signed-byte sums each form of the sets measures with.
    std::map<std::string, std::pair<batch_kernel_t, batch_kernel_t>> byte_sums;
    for (kernel_target_t const& set : wide_sets()) {
        kernel_scope_t const scope(set);
        kernel_set_t const& active = active_kernel_set();
        // Keyed by label, because two of the forms share the set name "avx512" and would overwrite
        // each other.
        byte_sums[set.label] = {active.kernels[std::size_t(kernel_slot_t::l2sq_i8_k)], active.dot_i8};
    }
    // Indexing a map with an absent key inserts null pointers, and two such entries would compare
    // equal. Requiring all three forms first keeps the comparisons below meaningful.
    ASSERT_EQ(byte_sums.size(), 3u);
    // Without BW the set falls back to the AVX2 sums; with it, its own.
    EXPECT_EQ(byte_sums["avx512f"], byte_sums["avx2"]);
    EXPECT_NE(byte_sums["avx512"].first, byte_sums["avx2"].first);
    EXPECT_NE(byte_sums["avx512"].second, byte_sums["avx2"].second);
}

TEST(KernelSets, TheMeasuredDefaultIsARunnableSetAndChangesGiveWayToIt) {
    // Held by reference, since the checks below compare addresses: the default must be the same
    // object each time, not just one of the same name.
    kernel_set_t const& chosen = default_kernel_set();
    EXPECT_TRUE(kernel_set_available(chosen.name)) << chosen.name;
    // Measured once: every later call gives the same set.
    EXPECT_EQ(&default_kernel_set(), &chosen);
    // The probe times the wide sets only; serial is the default only without them.
    EXPECT_EQ(std::string(chosen.name) == "serial", wide_sets().empty()) << chosen.name;
    std::vector<kernel_target_t> sets = wide_sets();
    sets.push_back("serial");
    for (kernel_target_t const& set : sets) {
        kernel_scope_t const scope(set);
        EXPECT_STREQ(active_kernel_set().name, set.set);
        EXPECT_TRUE(kernel_set_available(default_kernel_set().name)) << set;
    }
    // The scopes above changed the visible features and with them possibly the default. With the
    // features restored, the first choice must return.
    EXPECT_EQ(&default_kernel_set(), &chosen);
    {
        kernel_scope_t const scope(chosen.name);
        EXPECT_EQ(&active_kernel_set(), &chosen);
    }
}

TEST(KernelSets, EachProcessorGetsADefaultItRuns) {
    // The default is measured among the sets a processor runs: on one with
    // AVX2 alone it is AVX2, and without AVX2 it is the serial set.
    processor_features_t nothing{};
    // Hiding AVX2 and F16C along with AVX-512 leaves no wide set to choose from.
    nothing.avx2 = nothing.f16c = nothing.avx512f = nothing.avx512bw = true;
    {
        kernel_scope_t const scope(kernel_target_t("none", "serial", nothing));
        EXPECT_STREQ(default_kernel_set().name, "serial");
    }
    for (kernel_target_t const& set : wide_sets()) {
        kernel_scope_t const scope(set);
        kernel_set_t const& chosen = default_kernel_set();
        EXPECT_TRUE(kernel_set_available(chosen.name)) << set << " chose " << chosen.name;
        EXPECT_NE(std::string(chosen.name), "serial") << set;
        // This form hides AVX-512, so AVX2 is the only wide set left and the outcome does not
        // depend on timing. For the other forms the measurement decides, and only its validity is
        // checked.
        if (std::string(set.label) == "avx2") {
            EXPECT_STREQ(chosen.name, "avx2");
        }
        EXPECT_EQ(&default_kernel_set(), &chosen) << set;
    }
}

TEST(KernelSets, ConcurrentSwitchesChangeNoResult) {
    // Every set gives the same bits, and the active set is one atomic
    // pointer, so batches running while another thread switches stay exact.
    std::mt19937 random(3);
    metric_punned_t const metric = metric_punned_t::builtin(100, metric_kind_t::l2sq_k, scalar_kind_t::f32_k);
    vector_pool_t const pool(scalar_kind_t::f32_k, 100, 40, fill_t::ordinary_k, random);
    std::vector<float> expected(40);
    for (std::size_t i = 0; i != 40; ++i)
        expected[i] = metric(pool.query, pool.vectors[i]);
    std::vector<kernel_target_t> sets = wide_sets();
    sets.push_back("serial");
    std::string const before = active_kernel_set().name;
    std::vector<std::thread> threads;
    // One counter per thread, so the threads share no element and need no lock. The counters are
    // read only after the joins.
    std::vector<int> mismatches(3, 0);
    for (std::size_t t = 0; t != mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            std::vector<float> distances(40);
            for (int round = 0; round != 300; ++round) {
                metric.batch(pool.query, pool.vectors.data(), 40, distances.data());
                for (std::size_t i = 0; i != 40; ++i)
                    mismatches[t] += bits_of(distances[i]) != bits_of(expected[i]);
            }
        });
    // Only the set is switched here, without the hidden features of each target, so the entries
    // "avx512" and "avx512f" select the same set. The main thread cycles through the list while
    // the others measure.
    for (int round = 0; round != 300; ++round)
        change_kernel_set(sets[std::size_t(round) % sets.size()].set);
    for (std::thread& thread : threads)
        thread.join();
    // No scope is used in this test, so the set in force before is put back by hand, once no
    // thread is measuring any more.
    change_kernel_set(before.c_str());
    for (int count : mismatches)
        EXPECT_EQ(count, 0);
}

TEST(KernelSets, FirstUseOnManyThreadsAtOnceAgrees) {
    // Each test runs in a process of its own, so unless the run forces a set,
    // these threads are the first to ask for one, and all at the same moment.
    std::mt19937 random(5);
    metric_punned_t const metric = metric_punned_t::builtin(64, metric_kind_t::l2sq_k, scalar_kind_t::f32_k);
    vector_pool_t const pool(scalar_kind_t::f32_k, 64, 24, fill_t::ordinary_k, random);
    std::size_t const thread_count = 8;
    // A simple barrier: each thread counts itself down and spins until the count is zero, so that
    // none starts before all eight are running.
    std::atomic<std::size_t> waiting{thread_count};
    // Sized before the threads start, so each writes into its own element and nothing is
    // reallocated under another thread.
    std::vector<std::vector<float>> distances(thread_count, std::vector<float>(24));
    std::vector<std::string> names(thread_count);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t != thread_count; ++t)
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() != 0)
                std::this_thread::yield();
            // The batch comes before the query for the name, so the first use under test is a real
            // measurement.
            metric.batch(pool.query, pool.vectors.data(), 24, distances[t].data());
            names[t] = active_kernel_set().name;
        });
    for (std::thread& thread : threads)
        thread.join();
    // The threads must agree on the set as well as the distances. Equal distances alone would
    // prove little, as every set gives the same bits.
    for (std::size_t t = 0; t != thread_count; ++t) {
        EXPECT_EQ(names[t], names[0]) << "thread " << t;
        for (std::size_t i = 0; i != 24; ++i)
            EXPECT_TRUE(same_result(distances[t][i], metric(pool.query, pool.vectors[i]))) << t << " " << i;
    }
}

// Runs the same search on the serial set and on each wide form, over a spread of metrics, kinds
// and lengths, and demands the same neighbours in the same order with the same distance bits.
TEST(ExactSearchKernels, ResultsMatchTheSerialSet) {
    if (wide_sets().empty())
        GTEST_SKIP() << "the processor runs only the serial set";
    std::mt19937 random(99);
    struct case_t {
        metric_kind_t metric;
        scalar_kind_t kind;
        std::size_t dimensions;
    } const cases[] = {{metric_kind_t::l2sq_k, scalar_kind_t::f32_k, 37},
                       {metric_kind_t::cos_k, scalar_kind_t::f16_k, 64},
                       {metric_kind_t::ip_k, scalar_kind_t::f64_k, 13},
                       {metric_kind_t::l2sq_k, scalar_kind_t::i8_k, 40},
                       {metric_kind_t::tanimoto_k, scalar_kind_t::b1x8_k, 200},
                       {metric_kind_t::pearson_k, scalar_kind_t::bf16_k, 9},
                       {metric_kind_t::manhattan_k, scalar_kind_t::f32_k, 45},
                       {metric_kind_t::manhattan_k, scalar_kind_t::i8_k, 70}};
    for (case_t const& c : cases) {
        metric_punned_t const metric = metric_punned_t::builtin(c.dimensions, c.metric, c.kind);
        // Dimensions of the bit kind are bits: 200 become 25 stored bytes. Both pools are built
        // from this count.
        std::size_t const elements = c.kind == scalar_kind_t::b1x8_k ? c.dimensions / 8 : c.dimensions;
        vector_pool_t const dataset(c.kind, elements, 301, fill_t::ordinary_k, random);
        vector_pool_t const queries(c.kind, elements, 21, fill_t::ordinary_k, random);
        // The pool pads its vectors, so the stride is measured and not computed: 37 floats take
        // 148 bytes and lie 151 apart. The queries have the same kind and length, so the same
        // stride fits them.
        std::size_t const stride = static_cast<unsigned char const*>(dataset.vectors[1]) -
                                   static_cast<unsigned char const*>(dataset.vectors[0]);
        strided_vectors_t const rows{dataset.vectors[0], 301, stride};
        strided_vectors_t const asked{queries.vectors[0], 21, stride};
        std::size_t const wanted = 10;
        // Declared outside the scope so that the serial results outlive it and can be compared
        // under each wide set.
        exact_search_results_t serial;
        {
            kernel_scope_t const scope("serial");
            serial = exact_search_t{}(rows, asked, wanted, metric);
        }
        ASSERT_TRUE(serial);
        // The serial set measures (dataset vector, query) pairs one by one, as the definition says.
        for (std::size_t q = 0; q != 21; ++q)
            for (std::size_t r = 0; r != wanted; ++r) {
                exact_offset_and_distance_t const cell = serial.at(q)[r];
                // The dataset vector goes first and the query second, matching the order in which
                // the search measures.
                ASSERT_TRUE(same_result(cell.distance, metric(rows.at(cell.offset), asked.at(q))));
            }
        for (kernel_target_t const& set : wide_sets()) {
            kernel_scope_t const scope(set);
            exact_search_results_t const wide = exact_search_t{}(rows, asked, wanted, metric);
            ASSERT_TRUE(wide);
            for (std::size_t q = 0; q != 21; ++q)
                for (std::size_t r = 0; r != wanted; ++r) {
                    // Comparing offsets as well as distances means that equal distances must be
                    // ordered alike on every set.
                    EXPECT_EQ(wide.at(q)[r].offset, serial.at(q)[r].offset) << set << " query " << q;
                    EXPECT_TRUE(same_result(wide.at(q)[r].distance, serial.at(q)[r].distance));
                }
        }
    }
}
