/*
 * Measures distances two ways and demands the same bits from both. For the blocked kernels, rows
 * are packed into one aligned panel, queries are measured against it, and each cell is compared
 * with the metric called on that pair alone. For whole searches, a full sort of the distances of
 * each query gives the expected ranks. The kernel set under test is picked by a kernel_scope_t
 * object, so active_kernel_set() and the search have to run while that object is alive. The last
 * test searches in a child process, because it lowers a memory limit that would otherwise bind the
 * whole test program.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/platform/processor_features.hpp"

#include "engine/memory/aligned_allocator.hpp"
#include "engine/metrics/exact_kernels.hpp"
#include "engine/metrics/exact_search.hpp"
#include "engine/metrics/kernel_test_support.hpp"
#include "engine/metrics/metric_kernels.hpp"

// The blocked kernels of exact search give the serial routine's bits for
// every (row, query) pair, and exact search gives one answer for every kernel
// set and every thread count.

using namespace ostra::quorvex;
using namespace kernel_test;

namespace {

// Each metric listed here is paired with each scalar kind below, and the first test asserts that
// every such pair has a blocked kernel accepting 1024 elements. An entry added to either list must
// meet that on every set from exact_sets().
metric_kind_t const blocked_metrics[] = {metric_kind_t::ip_k, metric_kind_t::cos_k, metric_kind_t::l2sq_k};
scalar_kind_t const blocked_kinds[] = {scalar_kind_t::f64_k, scalar_kind_t::f32_k, scalar_kind_t::f16_k,
                                       scalar_kind_t::bf16_k, scalar_kind_t::i8_k};

/// One panel's scratch, aligned as the kernels expect.
struct panel_t {
    // Owned by this object and released in the destructor, hence no copying: two copies would
    // release the same block twice.
    unsigned char* bytes;
    explicit panel_t(std::size_t size) : bytes(aligned_allocator_gt<unsigned char>{}.allocate(size)) {}
    panel_t(panel_t const&) = delete;
    panel_t& operator=(panel_t const&) = delete;
    ~panel_t() { aligned_allocator_gt<unsigned char>{}.deallocate(bytes); }
};

// Derives the spacing in bytes from the first two vectors, so the pool must hold at least two.
// Treating the whole pool as strided vectors further relies on all its neighbours being equally
// far apart.
std::size_t stride_of(vector_pool_t const& pool) {
    return static_cast<std::size_t>(static_cast<unsigned char const*>(pool.vectors[1]) -
                                    static_cast<unsigned char const*>(pool.vectors[0]));
}

/// Every (row, query) pair of the answer is the serial routine's, with the
/// row first, and nothing outside the rows measured is written.
void expect_panel_matches(exact_kernel_t const& kernel, metric_punned_t const& metric, vector_pool_t const& rows,
                          std::size_t count, vector_pool_t const& queries, std::size_t query_count,
                          kernel_target_t const& set, char const* fill) {
    std::size_t const elements = metric.dimensions();
    // Three spare cells follow each query's distances. With 45 rows and 7 queries the stride is 48
    // and the buffer holds 336 floats, of which cells 45 to 47 of each line must stay untouched.
    std::size_t const stride = count + 3;
    panel_t const panel(kernel.panel_bytes(elements));
    ASSERT_NE(panel.bytes, nullptr);
    std::vector<float> distances(query_count * stride, -7.0f);
    // Packing must come first: measure receives the rows only through the panel, while the queries
    // are passed as the original pointers.
    kernel.pack(rows.vectors.data(), count, elements, panel.bytes);
    kernel.measure(panel.bytes, count, queries.vectors.data(), query_count, elements, distances.data(), stride);
    for (std::size_t q = 0; q != query_count; ++q) {
        for (std::size_t r = 0; r != count; ++r) {
            float const expected = metric(rows.vectors[r], queries.vectors[q]);
            ASSERT_TRUE(same_result(distances[q * stride + r], expected))
                << set << " metric " << char(metric.metric_kind()) << " kind " << int(metric.scalar_kind())
                << " elements " << elements << " fill " << fill << " rows " << count << " queries " << query_count
                << " row " << r << " query " << q << ": " << distances[q * stride + r] << " against " << expected;
        }
        // The spare cells still have to hold the fill value. The last query is included, so a
        // write just past the final distances lands in the buffer and is noticed here.
        for (std::size_t r = count; r != stride; ++r)
            ASSERT_EQ(bits_of(distances[q * stride + r]), bits_of(-7.0f)) << "wrote past the rows";
    }
}

/// Every cell of the dataset for the query, in the order of the results.
std::vector<exact_offset_and_distance_t> oracle(metric_punned_t const& metric, strided_vectors_t dataset,
                                                void const* query, std::size_t wanted) {
    // Brute force: one cell per row, a full sort, then the first `wanted` cells. `wanted` must not
    // exceed the row count, since resize would otherwise append zeroed cells that look like
    // results.
    std::vector<exact_offset_and_distance_t> cells;
    for (std::size_t i = 0; i != dataset.count; ++i)
        cells.push_back({std::uint32_t(i), metric(dataset.at(i), query)});
    // std::sort is not stable, so the order of equal distances is whatever cell_ranks_before
    // decides; insertion order does not settle ties.
    std::sort(cells.begin(), cells.end(), &cell_ranks_before);
    cells.resize(wanted);
    return cells;
}

} // namespace

TEST(ExactKernels, EveryProcessorSetGivesTheSerialBits) {
    if (wide_sets().empty())
        GTEST_SKIP() << "the processor runs only the serial set";
    // Runs from the empty vector through both sides of 4, 8, 16 and 64. It stops at 1024 because
    // each length here must be within the limit of every kernel tested.
    std::size_t const lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 100, 784, 1024};
    // A fixed seed repeats the data from run to run. The generator is shared by all the loops, so
    // skipping a set or a length changes the vectors drawn for the later ones.
    std::mt19937 random(20261225);
    for (kernel_target_t const& set : exact_sets()) {
        kernel_scope_t const scope(set);
        for (metric_kind_t metric_kind : blocked_metrics)
            for (scalar_kind_t kind : blocked_kinds)
                for (std::size_t length : lengths) {
                    metric_punned_t const metric = metric_punned_t::builtin(length, metric_kind, kind);
                    exact_kernel_t const* const kernel =
                        active_kernel_set().exact[static_cast<std::size_t>(metric.kernel_slot())];
                    ASSERT_NE(kernel, nullptr) << set << " has no blocked kernel for " << char(metric_kind);
                    // A max_elements of zero means that the kernel has no limit on length.
                    ASSERT_TRUE(kernel->max_elements == 0 || length <= kernel->max_elements);
                    // A full panel, a ragged last register block, and one row;
                    // seven queries leave the last query block ragged too.
                    std::size_t const full = kernel->panel_rows(length);
                    // Each count takes the first rows of the same full pool. If a panel holds 45
                    // rows or fewer, the second count equals the first.
                    std::size_t const counts[] = {full, std::min<std::size_t>(full, 45), 1};
                    for (fill_t fill : all_fills) {
                        vector_pool_t const rows(kind, length, full, fill, random);
                        vector_pool_t const queries(kind, length, 7, fill, random);
                        for (std::size_t count : counts) {
                            expect_panel_matches(*kernel, metric, rows, count, queries, 7, set, fill_name(fill));
                            // A failed ASSERT inside the helper returns only from the helper, so
                            // the loops have to stop themselves.
                            if (HasFatalFailure())
                                return;
                        }
                    }
                }
    }
}

TEST(ExactKernels, RaggedRowAndQueryBlocksGiveTheSerialBits) {
    if (wide_sets().empty())
        GTEST_SKIP() << "the processor runs only the serial set";
    // Register blocks hold 2 to 8 queries and 8 to 48 rows, depending on the
    // set and the accumulator type: these counts fall on each side of their
    // multiples. Queries come from a pool whose vectors sit at every
    // alignment, so some are read in place and some are decoded.
    std::size_t const lengths[] = {1, 3, 17, 784};
    std::size_t const row_counts[] = {1, 7, 9, 15, 17, 31, 33, 47, 49, 95, 97, 145};
    // The largest count must not exceed the 13 vectors of the query pool. Thirteen queries make
    // six blocks of 2 with one left over, or one block of 8 with five left over.
    std::size_t const query_counts[] = {1, 2, 3, 5, 6, 9, 13};
    std::mt19937 random(20270104);
    for (kernel_target_t const& set : exact_sets()) {
        kernel_scope_t const scope(set);
        for (metric_kind_t metric_kind : blocked_metrics)
            for (scalar_kind_t kind : {scalar_kind_t::f64_k, scalar_kind_t::f32_k, scalar_kind_t::bf16_k})
                for (std::size_t length : lengths) {
                    metric_punned_t const metric = metric_punned_t::builtin(length, metric_kind, kind);
                    exact_kernel_t const& kernel =
                        *active_kernel_set().exact[static_cast<std::size_t>(metric.kernel_slot())];
                    std::size_t const full = kernel.panel_rows(length);
                    vector_pool_t const rows(kind, length, full, fill_t::hard_k, random);
                    vector_pool_t const queries(kind, length, 13, fill_t::hard_k, random);
                    for (std::size_t count : row_counts)
                        for (std::size_t query_count : query_counts) {
                            // Row counts are capped at one panel, the most that pack is given. If
                            // a panel held 96 rows, the counts 97 and 145 would both run as 96.
                            expect_panel_matches(kernel, metric, rows, std::min(count, full), queries, query_count,
                                                 set, "hard");
                            if (HasFatalFailure())
                                return;
                        }
                }
    }
}

TEST(ExactKernels, AvxTwoTakesTheFusedSubtractionOnlyWhereFmaRuns) {
    processor_features_t const present = processor_features();
    if (!present.avx2 || !present.f16c || !present.fma)
        GTEST_SKIP() << "the processor lacks AVX2 or FMA";
    // Holds copies of the sets by label, so that two of them can be compared after the scopes that
    // activated them have ended.
    std::map<std::string, kernel_set_t> sets;
    for (kernel_target_t const& target : exact_sets()) {
        kernel_scope_t const scope(target);
        sets[target.label] = active_kernel_set();
    }
    // Must precede the lookups below: operator[] would insert an empty set for a missing label,
    // and the comparison would then run against that.
    ASSERT_EQ(sets.count("avx2") + sets.count("avx2nofma"), 2u);
    kernel_set_t const &with = sets["avx2"], &without = sets["avx2nofma"];
    std::size_t const l2sq = static_cast<std::size_t>(kernel_slot_t::l2sq_f32_k);
    EXPECT_NE(with.exact[l2sq], without.exact[l2sq]);
    // The two sets must agree in every entry of `kernels`, so the differing blocked kernel is not
    // accompanied by a different batched one.
    EXPECT_TRUE(std::equal(std::begin(with.kernels), std::end(with.kernels), std::begin(without.kernels)));
}

TEST(ExactKernels, SignedBytesLongerThanTheExactLimitAreLeftToTheBatches) {
    for (kernel_target_t const& set : exact_sets()) {
        kernel_scope_t const scope(set);
        for (metric_kind_t metric_kind : {metric_kind_t::cos_k, metric_kind_t::l2sq_k}) {
            // With 2000 elements refused here and 1024 required by the first test, the limit for
            // signed bytes must lie between 1024 and 1999.
            metric_punned_t const metric = metric_punned_t::builtin(2000, metric_kind, scalar_kind_t::i8_k);
            exact_kernel_t const* const kernel =
                active_kernel_set().exact[static_cast<std::size_t>(metric.kernel_slot())];
            ASSERT_NE(kernel, nullptr);
            EXPECT_GT(kernel->max_elements, 0u);
            EXPECT_LT(kernel->max_elements, 2000u);
        }
    }
}

TEST(ExactSearch, SameAnswerOnEverySetAndThreadCount) {
    struct case_t {
        metric_kind_t metric;
        // The vectors' stored scalars, not their dimensions: for b1x8_k one element is a byte of
        // eight dimensions, so 25 elements make a metric of 200 dimensions.
        scalar_kind_t kind;
        std::size_t elements;
        fill_t fill;
    } const cases[] = {
        {metric_kind_t::l2sq_k, scalar_kind_t::f32_k, 37, fill_t::hard_k},
        {metric_kind_t::cos_k, scalar_kind_t::f32_k, 784, fill_t::ordinary_k},
        {metric_kind_t::ip_k, scalar_kind_t::f64_k, 13, fill_t::hard_k},
        {metric_kind_t::cos_k, scalar_kind_t::f16_k, 64, fill_t::hard_k},
        {metric_kind_t::l2sq_k, scalar_kind_t::bf16_k, 20, fill_t::raw_k},
        {metric_kind_t::cos_k, scalar_kind_t::i8_k, 40, fill_t::hard_k},
        // Longer than the blocked kernels of signed bytes take.
        {metric_kind_t::l2sq_k, scalar_kind_t::i8_k, 1100, fill_t::ordinary_k},
        {metric_kind_t::ip_k, scalar_kind_t::i8_k, 30, fill_t::ordinary_k},
        // Bit metrics and metrics without a batched kernel measure panels through the metric.
        {metric_kind_t::hamming_k, scalar_kind_t::b1x8_k, 25, fill_t::ordinary_k},
        {metric_kind_t::pearson_k, scalar_kind_t::bf16_k, 9, fill_t::ordinary_k},
    };
    std::mt19937 random(31);
    std::vector<kernel_target_t> sets = exact_sets();
    sets.push_back("serial");
    std::size_t const rows = 5000, wanted = 12;
    for (case_t const& c : cases) {
        std::size_t const dimensions = c.kind == scalar_kind_t::b1x8_k ? c.elements * 8 : c.elements;
        metric_punned_t const metric = metric_punned_t::builtin(dimensions, c.metric, c.kind);
        ASSERT_TRUE(metric.usable());
        vector_pool_t pool(c.kind, c.elements, rows, c.fill, random);
        // Row 11 is copied over rows 7, 300, 2999 and 4998, so among equal distances the order
        // must be 7, 11, 300, 2999, 4998. If two threads halved the 5000 rows, the first three
        // would fall in one half and the others in the second, which makes the merge of partial
        // results keep the order too.
        std::size_t const stride = stride_of(pool);
        // Copies of one row tie at every distance, and must come by position.
        for (std::size_t copy : {7u, 300u, 2999u, 4998u})
            std::memcpy(const_cast<void*>(pool.vectors[copy]), pool.vectors[11], stride - 3);
        vector_pool_t const asked(c.kind, c.elements, 40, c.fill, random);
        strided_vectors_t const dataset{pool.vectors[0], rows, stride};
        // Three queries split the dataset between threads; forty split the queries.
        for (std::size_t query_count : {std::size_t(3), std::size_t(40)}) {
            // The dataset's stride also fits the queries, as both pools are made with the same
            // kind and element count.
            strided_vectors_t const queries{asked.vectors[0], query_count, stride};
            std::vector<std::vector<exact_offset_and_distance_t>> expected;
            // Computed once, before any set is activated, so every set and thread count is held to
            // the same answer.
            for (std::size_t q = 0; q != query_count; ++q)
                expected.push_back(oracle(metric, dataset, queries.at(q), wanted));
            for (auto const& set : sets) {
                kernel_scope_t const scope(set);
                // Seven divides neither the 5000 rows nor the 40 queries, so the shares cannot all
                // be equal, and it exceeds the smaller count of three queries.
                for (std::size_t threads : {1u, 2u, 7u}) {
                    exact_search_results_t const results = exact_search_t{}(dataset, queries, wanted, metric, threads);
                    ASSERT_TRUE(results);
                    for (std::size_t q = 0; q != query_count; ++q)
                        for (std::size_t r = 0; r != wanted; ++r) {
                            exact_offset_and_distance_t const got = results.at(q)[r], want = expected[q][r];
                            ASSERT_EQ(got.offset, want.offset)
                                << set << " threads " << threads << " metric " << char(c.metric) << " kind "
                                << int(c.kind) << " query " << q << " rank " << r;
                            ASSERT_TRUE(same_result(got.distance, want.distance));
                        }
                }
            }
        }
    }
}

TEST(ExactSearch, DatasetBeyondThePairBufferRunsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    // 2^25 rows (one vector repeated, stride 0) and 8 queries are 2^28 pairs:
    // 4 GiB as pairs of 16 bytes, four times the child's whole address space.
    std::size_t const rows = std::size_t(1) << 25, query_count = 8, wanted = 5;
    std::vector<float> const row{0.5f, -1.0f, 2.0f, 0.25f};
    std::vector<float> const queries = {1, 2, 3, 4, 0, 0, 0, 0, -1, 5, 2, 2, 9, 9, 9, 9,
                                        0.5f, -1, 2, 0.25f, 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
    metric_punned_t const metric = metric_punned_t::builtin(4, metric_kind_t::l2sq_k, scalar_kind_t::f32_k);
    // The child reports only through its exit status. It leaves by _exit, which skips the exit
    // handlers and the flushing of output buffers inherited from the parent.
    pid_t const child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Sets the soft and hard limits to 1 GiB of address space. This counts what the process
        // had already mapped at the fork, not only what the search allocates.
        rlimit const limit{std::size_t(1) << 30, std::size_t(1) << 30};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        // A stride of 0 makes every row read the same four floats. The queries' stride of 16 bytes
        // is four floats, so the 32 values form eight queries.
        exact_search_results_t const results =
            exact_search_t{}({row.data(), rows, 0}, {queries.data(), query_count, 16}, wanted, metric, 2);
        if (!results)
            _exit(3);
        // All rows tie for a query, so the right answer is offsets 0 to 4 in order, each with the
        // distance of the single row. For the all-zero query that is 0.25 + 1 + 4 + 0.0625 =
        // 5.3125, and for the query equal to the row it is 0.
        for (std::size_t q = 0; q != query_count; ++q)
            for (std::size_t r = 0; r != wanted; ++r)
                if (results.at(q)[r].offset != r ||
                    bits_of(results.at(q)[r].distance) != bits_of(metric(row.data(), queries.data() + 4 * q)))
                    _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal exit, so a child ended by a signal fails
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit, 3: no memory, 4: wrong answer";
#endif
}
