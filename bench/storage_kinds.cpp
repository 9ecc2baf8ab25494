/*
 * Measures how the choice of scalar type affects an index's build time, search speed, recall and
 * size. For each requested kind it builds an index in parallel, searches it serially at each
 * expansion, saves it to learn the file size, and frees it. The results are appended to the
 * caller's records under a library name made from the kind, which the report later uses to find
 * its rows and the f32 baseline.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters.hpp"
#include "quorvex.h"
#include "scenarios.hpp"

namespace ostra::quorvex::bench {
namespace {

struct storage_kind_t {
    char const* name;
    quorvex_scalar_kind_t kind;
    std::size_t bytes_per_component;
};

// The names are matched exactly against the requested kinds and also become part of the library
// and file names. The byte sizes feed the vector_bytes figure and must agree with the scalar kind
// beside them.
constexpr storage_kind_t storage_kinds[] = {
    {"f32", quorvex_scalar_f32_k, 4},
    {"f16", quorvex_scalar_f16_k, 2},
    {"bf16", quorvex_scalar_bf16_k, 2},
    {"i8", quorvex_scalar_i8_k, 1},
};

// A null error means success; otherwise it points to a message, which is copied into the
// exception.
void check(quorvex_error_t error, char const* what) {
    if (error)
        throw std::runtime_error(std::string("quorvex: ") + what + ": " + error);
}

storage_kind_t kind_named(std::string const& name) {
    for (storage_kind_t const& kind : storage_kinds)
        if (name == kind.name)
            return kind;
    throw std::invalid_argument("--kinds: unknown storage kind '" + name + "'");
}

} // namespace

void measure_storage_kinds(scenario_options_t const& options, dataset_t const& dataset, metric_t metric,
                           ground_truth_t const& truth, std::vector<std::string> const& kinds,
                           std::vector<record_t>& records) {
    char const* const metric_text = metric_name(metric);
    matrix_t const& base = dataset.base;
    matrix_t const& queries = dataset.queries;
    for (std::string const& name : kinds) {
        // Names are looked up one at a time, so an unknown name throws before its own index is
        // created but after earlier kinds have been measured.
        storage_kind_t const kind = kind_named(name);
        std::string const library = std::string("quorvex ") + kind.name;

        quorvex_init_options_t init{};
        // Any metric other than l2sq is measured as cosine.
        init.metric_kind = metric == metric_t::l2sq ? quorvex_metric_l2sq_k : quorvex_metric_cos_k;
        init.scalar_kind = kind.kind;
        init.dimensions = base.dimensions;
        init.connectivity = connectivity;
        init.expansion_add = expansion_add;
        quorvex_error_t error = nullptr;
        quorvex_index_t const index = quorvex_init(&init, &error);
        check(error, "init");
        // Space and thread limits are set before the workers start and before the stopwatch, so
        // the build time does not include them. Searches run in a plain loop, hence one search
        // thread.
        quorvex_reserve(index, base.count, &error);
        quorvex_change_threads_add(index, options.threads, &error);
        quorvex_change_threads_search(index, 1, &error);
        check(error, "reserve");

        // Every kind is given the same 32-bit floats; the index converts them.
        std::atomic<char const*> failure{nullptr};
        stopwatch_t const build_watch;
        // Each worker call has its own error variable, because a shared one would be a data race.
        // A failure is stored atomically and raised after the loop; if several adds fail, one of
        // their messages survives.
        parallel_for(base.count, options.threads, [&](std::size_t i) {
            quorvex_error_t add_error = nullptr;
            quorvex_add(index, i, base.row(i), quorvex_scalar_f32_k, &add_error);
            if (add_error)
                failure.store(add_error);
        });
        double const build_seconds = build_watch.seconds();
        check(failure.load(), "add");
        std::fprintf(stderr, "%s %s: build on %zu threads: %.2f s\n", library.c_str(), metric_text, options.threads,
                     build_seconds);
        records.push_back({library, metric_text, options.threads, "build_seconds", 0, build_seconds});
        records.push_back({library, metric_text, options.threads, "vectors_per_second", 0,
                           build_seconds > 0 ? base.count / build_seconds : 0});
        records.push_back({library, metric_text, options.threads, "memory_usage_bytes", 0,
                           double(quorvex_memory_usage(index, nullptr))});

        // One flat array holds truth.k keys per query: with k = 10, query 3 fills places 30 to 39.
        // Distances are overwritten by each query because recall is computed from the keys alone.
        std::vector<std::uint64_t> found(queries.count * truth.k);
        std::vector<quorvex_distance_t> distances(truth.k);
        for (std::size_t expansion : options.expansions) {
            // The same index serves all expansions, since this setting changes the search and not
            // the stored graph.
            quorvex_change_expansion_search(index, expansion, &error);
            std::vector<double> rates;
            for (std::size_t run = 0; run != options.runs; ++run) {
                stopwatch_t const watch;
                for (std::size_t q = 0; q != queries.count; ++q)
                    quorvex_search(index, queries.row(q), quorvex_scalar_f32_k, truth.k, found.data() + q * truth.k,
                                   distances.data(), &error);
                double const seconds = watch.seconds();
                rates.push_back(seconds > 0 ? queries.count / seconds : 0);
            }
            check(error, "search");
            // `found` is overwritten by each run, so recall is scored on the last one, while the
            // speed is the median of all runs.
            double const recalled = recall(truth, found, truth.k);
            records.push_back({library, metric_text, 1, "queries_per_second", expansion, median(rates)});
            records.push_back({library, metric_text, 1, "recall_at_10", expansion, recalled});
            std::fprintf(stderr, "%s %s: expansion %zu: recall %.4f, %.0f queries/s\n", library.c_str(), metric_text,
                         expansion, recalled, median(rates));
        }

        std::string const path = options.results_directory + "/quorvex-" + kind.name + "-" + metric_text + ".index";
        quorvex_save(index, path.c_str(), &error);
        check(error, "save");
        // If the size cannot be read, no file_bytes record is added and the report shows a dash.
        struct stat status {};
        if (stat(path.c_str(), &status) == 0)
            records.push_back({library, metric_text, 1, "file_bytes", 0, double(status.st_size)});
        std::remove(path.c_str());
        // This is the size of the components alone, without graph links: 128 dimensions take 512
        // bytes as f32 and 128 as i8. write_scenario_markdown selects its storage-kind rows by
        // this figure.
        records.push_back(
            {library, metric_text, 1, "vector_bytes", 0, double(base.dimensions * kind.bytes_per_component)});
        // Freeing here means the next kind is built without this index still held in memory.
        quorvex_free(index, nullptr);
    }
}

} // namespace ostra::quorvex::bench
