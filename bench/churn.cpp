/*
 * Measures how search recall and speed hold up once entries have been removed, replaced and
 * compacted away. measure_churn swaps about half of an index for new vectors and searches quorvex,
 * the same index compacted, and hnswlib against one ground truth; measure_sparse_compaction
 * removes 99 rows in 100 and searches before, after, and once compacted. Keys are row numbers of
 * the base throughout, which lets a truth computed over the surviving rows be compared with these
 * indexes. Results are appended to the caller's records.
 */
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters.hpp"
#include "quorvex.h"
#include "scenarios.hpp"

namespace ostra::quorvex::bench {
namespace {

// Neighbours asked for per query; the figure name "recall_at_10" spells the same number out and
// must change with it.
constexpr std::size_t k = 10;

// A null error means success; otherwise the message is copied into the exception.
void check(quorvex_error_t error, char const* what) {
    if (error)
        throw std::runtime_error(std::string("quorvex: ") + what + ": " + error);
}

/// The rows of `matrix` at `rows`, in that order.
matrix_t gather(matrix_t const& matrix, std::vector<std::uint64_t> const& rows) {
    matrix_t picked;
    picked.count = rows.size();
    picked.dimensions = matrix.dimensions;
    picked.values.reserve(rows.size() * matrix.dimensions);
    for (std::uint64_t row : rows)
        picked.values.insert(picked.values.end(), matrix.row(row), matrix.row(row) + matrix.dimensions);
    return picked;
}

/// The exact neighbours among `live` rows of `base`, as keys (row numbers of `base`).
ground_truth_t live_truth(std::string const& name, matrix_t const& base, std::vector<std::uint64_t> const& live,
                          matrix_t const& queries, metric_t metric, std::string const& cache_directory) {
    dataset_t live_set;
    live_set.name = name;
    live_set.base = gather(base, live);
    live_set.queries = queries;
    // The search runs over a gathered copy of the live rows, so its neighbours come back as
    // positions in `live`, not as keys. The loop below maps them: with live = {1, 3, 4, 5},
    // neighbour 2 becomes key 4. Callers give each live set its own name because the name goes
    // into the cache's file name.
    ground_truth_t truth = exact_neighbours(live_set, metric, k, hardware_threads(), cache_directory);
    for (std::uint64_t& neighbour : truth.neighbours)
        neighbour = live[neighbour];
    return truth;
}

/// One quorvex index of f32 vectors with the benchmark's graph shape.
quorvex_index_t make_quorvex(metric_t metric, std::size_t dimensions, std::size_t capacity, std::size_t threads) {
    quorvex_init_options_t init{};
    init.metric_kind = metric == metric_t::l2sq ? quorvex_metric_l2sq_k : quorvex_metric_cos_k;
    init.scalar_kind = quorvex_scalar_f32_k;
    init.dimensions = dimensions;
    init.connectivity = connectivity;
    init.expansion_add = expansion_add;
    quorvex_error_t error = nullptr;
    quorvex_index_t const index = quorvex_init(&init, &error);
    check(error, "init");
    quorvex_reserve(index, capacity, &error);
    quorvex_change_threads_add(index, threads, &error);
    quorvex_change_threads_search(index, 1, &error);
    check(error, "reserve");
    return index;
}

// Inserts rows first to first + count - 1 of `base`, each under its own row number as key. Workers
// do not throw: each keeps its own error variable and publishes a failure through the atomic, and
// the calling thread throws once parallel_for has returned. When several rows fail, the message
// stored last is the one reported.
void add_rows(quorvex_index_t index, matrix_t const& base, std::size_t first, std::size_t count, std::size_t threads) {
    std::atomic<char const*> failure{nullptr};
    parallel_for(count, threads, [&](std::size_t i) {
        quorvex_error_t error = nullptr;
        quorvex_add(index, first + i, base.row(first + i), quorvex_scalar_f32_k, &error);
        if (error)
            failure.store(error);
    });
    check(failure.load(), "add");
}

/// Searches every query at every expansion on one thread and adds the
/// recall and the median queries per second as `figure_prefix` records.
void measure_searches(scenario_options_t const& options, std::string const& library, char const* metric_text,
                      std::string const& figure_prefix, matrix_t const& queries, ground_truth_t const& truth,
                      std::function<void(std::size_t)> const& set_expansion,
                      std::function<void(float const*, std::uint64_t*)> const& search,
                      std::vector<record_t>& records) {
    // One row of k keys per query: with k = 10, query 3 writes entries 30 to 39. Each run
    // overwrites them, so the recall below comes from the last run at that expansion.
    std::vector<std::uint64_t> found(queries.count * k);
    for (std::size_t expansion : options.expansions) {
        set_expansion(expansion);
        std::vector<double> rates;
        for (std::size_t run = 0; run != options.runs; ++run) {
            stopwatch_t const watch;
            for (std::size_t q = 0; q != queries.count; ++q)
                search(queries.row(q), found.data() + q * k);
            double const seconds = watch.seconds();
            // A reading of zero seconds would divide by zero, so such a run counts as rate 0. The
            // median keeps one disturbed run from moving the figure: rates 900, 1000 and 400 give
            // 900.
            rates.push_back(seconds > 0 ? queries.count / seconds : 0);
        }
        double const recalled = recall(truth, found, k);
        records.push_back({library, metric_text, 1, figure_prefix + "queries_per_second", expansion, median(rates)});
        records.push_back({library, metric_text, 1, figure_prefix + "recall_at_10", expansion, recalled});
        std::fprintf(stderr, "%s %s: expansion %zu: recall %.4f, %.0f queries/s\n", library.c_str(), metric_text,
                     expansion, recalled, median(rates));
    }
}

void measure_quorvex_searches(scenario_options_t const& options, quorvex_index_t index, std::string const& library,
                              char const* metric_text, std::string const& figure_prefix, matrix_t const& queries,
                              ground_truth_t const& truth, std::vector<record_t>& records) {
    // One distance buffer is enough because the queries run one at a time.
    std::vector<quorvex_distance_t> distances(k);
    measure_searches(
        options, library, metric_text, figure_prefix, queries, truth,
        [&](std::size_t expansion) {
            quorvex_error_t error = nullptr;
            quorvex_change_expansion_search(index, expansion, &error);
            check(error, "expansion_search");
        },
        [&](float const* query, std::uint64_t* keys) {
            quorvex_error_t error = nullptr;
            quorvex_search(index, query, quorvex_scalar_f32_k, k, keys, distances.data(), &error);
            check(error, "search");
        },
        records);
}

} // namespace

// Only the first half of the base is indexed at the start; the second half supplies the additions.
// With 8 base rows, initial is 4: rows 0 and 2 are removed, 1 and 3 stay, and rows 4 and 5 are
// added, so live becomes {1, 3, 4, 5}. There are as many additions as removals, which keeps the
// live count at initial.
void measure_churn(scenario_options_t const& options, dataset_t const& dataset, metric_t metric,
                   std::vector<record_t>& records) {
    char const* const metric_text = metric_name(metric);
    matrix_t const& base = dataset.base;
    std::size_t const initial = base.count / 2;
    std::vector<std::uint64_t> removed, added, live;
    for (std::uint64_t row = 0; row < initial; ++row)
        (row % 2 == 0 ? removed : live).push_back(row);
    for (std::uint64_t row = initial; row < initial + removed.size() && row < base.count; ++row)
        added.push_back(row);
    live.insert(live.end(), added.begin(), added.end());
    // An empty half leaves `added` empty, and added.front() below needs at least one element.
    if (initial == 0)
        throw std::runtime_error("churn: too few base vectors");

    // Computed from the raw base even though hnswlib may get unit vectors: cosine does not depend
    // on length, so scaling leaves the ranking unchanged and one truth serves all three series.
    ground_truth_t const truth = live_truth(dataset.name + "-churn", base, live, dataset.queries, metric,
                                            options.results_directory);
    std::size_t const threads = options.threads;

    // quorvex: removals free slots that the additions reuse; then compaction.
    {
        // Capacity for `initial` vectors suffices, because the additions are meant to fill the
        // slots that the removals free.
        quorvex_index_t const index = make_quorvex(metric, base.dimensions, initial, threads);
        add_rows(index, base, 0, initial, threads);
        quorvex_error_t error = nullptr;
        stopwatch_t const remove_watch;
        for (std::uint64_t key : removed)
            quorvex_remove(index, key, &error);
        double const remove_seconds = remove_watch.seconds();
        check(error, "remove");
        stopwatch_t const add_watch;
        add_rows(index, base, added.front(), added.size(), threads);
        double const add_seconds = add_watch.seconds();
        records.push_back({"quorvex churned", metric_text, 1, "churn_remove_seconds", 0, remove_seconds});
        records.push_back({"quorvex churned", metric_text, threads, "churn_add_seconds", 0, add_seconds});
        records.push_back({"quorvex churned", metric_text, 1, "churn_memory_bytes", 0,
                           double(quorvex_memory_usage(index, nullptr))});
        measure_quorvex_searches(options, index, "quorvex churned", metric_text, "churn_", dataset.queries, truth,
                                 records);

        stopwatch_t const compact_watch;
        quorvex_compact(index, threads, &error);
        double const compact_seconds = compact_watch.seconds();
        check(error, "compact");
        std::fprintf(stderr, "quorvex %s: compaction on %zu threads: %.2f s\n", metric_text, threads,
                     compact_seconds);
        records.push_back({"quorvex compacted", metric_text, threads, "compact_seconds", 0, compact_seconds});
        records.push_back({"quorvex compacted", metric_text, 1, "churn_memory_bytes", 0,
                           double(quorvex_memory_usage(index, nullptr))});
        measure_quorvex_searches(options, index, "quorvex compacted", metric_text, "churn_", dataset.queries, truth,
                                 records);
        quorvex_free(index, nullptr);
    }

    // hnswlib: marked elements stay in the graph as waypoints; each new
    // vector takes the place of a removed one.
    {
        std::unique_ptr<adapter_t> const hnswlib = make_hnswlib_adapter(metric, base.dimensions);
        matrix_t const unit_base = hnswlib->wants_unit_vectors() && metric == metric_t::cos ? normalized(base)
                                                                                             : matrix_t{};
        matrix_t const unit_queries =
            hnswlib->wants_unit_vectors() && metric == metric_t::cos ? normalized(dataset.queries) : matrix_t{};
        matrix_t const& data = unit_base.count ? unit_base : base;
        matrix_t const& queries = unit_queries.count ? unit_queries : dataset.queries;
        // build keys rows by position, so the gathered rows must be exactly 0 to initial - 1, in
        // order, for the keys to equal base row numbers.
        std::vector<std::uint64_t> first_half(initial);
        for (std::size_t i = 0; i != initial; ++i)
            first_half[i] = i;
        hnswlib->build(gather(data, first_half), threads);
        stopwatch_t const remove_watch;
        for (std::uint64_t key : removed)
            hnswlib->remove(key);
        double const remove_seconds = remove_watch.seconds();
        stopwatch_t const add_watch;
        // Pair i belongs to one task, so no two threads reuse the same removed entry. The new
        // vector is stored under its own row number, as in the quorvex half, which the shared
        // ground truth relies on.
        parallel_for(added.size(), threads,
                     [&](std::size_t i) { hnswlib->replace_removed(removed[i], added[i], data.row(added[i])); });
        double const add_seconds = add_watch.seconds();
        records.push_back({"hnswlib churned", metric_text, 1, "churn_remove_seconds", 0, remove_seconds});
        records.push_back({"hnswlib churned", metric_text, threads, "churn_add_seconds", 0, add_seconds});
        measure_searches(
            options, "hnswlib churned", metric_text, "churn_", queries, truth,
            [&](std::size_t expansion) { hnswlib->set_expansion(expansion); },
            [&](float const* query, std::uint64_t* keys) { hnswlib->search(query, k, keys); }, records);
    }
}

void measure_sparse_compaction(scenario_options_t const& options, std::size_t count, std::size_t dimensions,
                               std::size_t query_count, std::vector<record_t>& records) {
    // The fixed seed repeats the same vectors from run to run with one standard library. The base
    // is drawn first, so a different query_count leaves it unchanged.
    std::mt19937 generator(2024);
    std::normal_distribution<float> normal;
    matrix_t base{count, dimensions, std::vector<float>(count * dimensions)};
    matrix_t queries{query_count, dimensions, std::vector<float>(query_count * dimensions)};
    for (float& value : base.values)
        value = normal(generator);
    for (float& value : queries.values)
        value = normal(generator);
    std::string const name = "sparse-" + std::to_string(count) + "x" + std::to_string(dimensions);

    std::vector<std::uint64_t> every(count), kept;
    for (std::uint64_t row = 0; row != count; ++row) {
        every[row] = row;
        // One row in 100 survives: 1000 rows keep 0, 100 and so on up to 900, which is ten rows,
        // just enough to fill a top-10 list.
        if (row % 100 == 0)
            kept.push_back(row);
    }
    char const* const metric_text = "l2sq";
    std::size_t const threads = options.threads;
    quorvex_index_t const index = make_quorvex(metric_t::l2sq, dimensions, count, threads);
    add_rows(index, base, 0, count, threads);
    ground_truth_t const all_truth =
        live_truth(name + "-all", base, every, queries, metric_t::l2sq, options.results_directory);
    // The same index is reused for all three series, so this baseline has to come before the
    // removals.
    measure_quorvex_searches(options, index, "quorvex all live", metric_text, "sparse_", queries, all_truth, records);

    quorvex_error_t error = nullptr;
    for (std::uint64_t row = 0; row != count; ++row)
        if (row % 100 != 0)
            quorvex_remove(index, row, &error);
    check(error, "remove");
    ground_truth_t const kept_truth =
        live_truth(name + "-kept", base, kept, queries, metric_t::l2sq, options.results_directory);
    // kept_truth serves this series and the compacted one, which relies on compaction leaving the
    // keys of live entries as they are.
    measure_quorvex_searches(options, index, "quorvex 1% live", metric_text, "sparse_", queries, kept_truth, records);

    stopwatch_t const compact_watch;
    quorvex_compact(index, threads, &error);
    double const compact_seconds = compact_watch.seconds();
    check(error, "compact");
    records.push_back({"quorvex 1% live, compacted", metric_text, threads, "compact_seconds", 0, compact_seconds});
    measure_quorvex_searches(options, index, "quorvex 1% live, compacted", metric_text, "sparse_", queries,
                             kept_truth, records);
    quorvex_free(index, nullptr);
}

} // namespace ostra::quorvex::bench
