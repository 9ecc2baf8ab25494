#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adapters.hpp"
#include "engine/graph/batch_profile.hpp"
#include "kernel_timing.hpp"
#include "scenarios.hpp"

// The batch build beside single additions and hnswlib: build times on every
// thread and on one, the speed-up between them, where a batch's time goes
// (phases and the waits at their ends), the distances each build measures
// per vector, and the recall of the graphs each builds.

namespace ostra::quorvex::bench {
namespace {

/// Vectors measured in the batches counted.
double measured_vectors(batch_sizes_t const& sizes) { return sizes.mean * double(sizes.batches); }

/// One batch build observed apart from every timed pass: its phases' wall
/// and busy times, and the waits they imply.
void profile_batch_build(adapter_t& batch, matrix_t const& base, std::size_t threads, char const* metric_text,
                         std::vector<record_t>& records) {
    batch_profile_t profile;
    observe_batch_profile(&profile);
    batch.build(base, threads);
    observe_batch_profile(nullptr);
    batch.release();
    double const nanoseconds = 1e-9;
    double const total = double(profile.total_nanoseconds.load()) * nanoseconds;
    double const workers = double(profile.threads.load());
    std::string const library = batch.library();
    auto add = [&](std::string const& figure, double value) {
        records.push_back({library, metric_text, threads, figure, 0, value});
    };
    add("batch_rounds", double(profile.rounds.load()));
    add("batch_total_seconds", total);
    char const* const names[] = {"search", "members", "links", "repair"};
    double phases = 0, waited = 0;
    for (std::size_t phase = 0; phase != batch_profile_t::phases_k; ++phase) {
        double const wall = double(profile.wall_nanoseconds[phase].load()) * nanoseconds;
        double const busy = double(profile.busy_nanoseconds[phase].load()) * nanoseconds;
        // The repair runs on the calling thread alone while the others idle.
        double const span = phase == batch_profile_t::repair_k ? wall : wall * workers;
        phases += wall;
        waited += span - busy;
        add(std::string("batch_") + names[phase] + "_seconds", wall);
        add(std::string("batch_") + names[phase] + "_wait_share", span > 0 ? (span - busy) / span : 0);
        std::fprintf(stderr, "%s %s: %s: %.3f s wall, %.2f thread-s busy, %.1f%% waiting at its end\n",
                     library.c_str(), metric_text, names[phase], wall, busy, span > 0 ? 100 * (span - busy) / span : 0);
    }
    // Between phases the caller alone gathers and sorts the round's links.
    double const serial = total > phases ? total - phases : 0;
    add("batch_serial_seconds", serial);
    add("batch_wait_share", total > 0 ? (waited + serial * (workers - 1)) / (total * workers) : 0);
    double const walked = double(profile.walked_levels.load());
    double const again = walked > 0 ? double(profile.levels_searched_again.load()) / walked : 0;
    add("batch_searched_again_share", again);
    std::fprintf(stderr, "%s %s: %.0f levels searched on codes, %.1f%% of them again exactly\n", library.c_str(),
                 metric_text, walked, 100 * again);
    std::fprintf(stderr, "%s %s: %zu rounds, %.3f s, serial steps %.3f s, threads waiting %.1f%% of the time\n",
                 library.c_str(), metric_text, std::size_t(profile.rounds.load()), total, serial,
                 total > 0 ? 100 * (waited + serial * (workers - 1)) / (total * workers) : 0.0);
}

} // namespace

void measure_batch_build(scenario_options_t const& options, dataset_t const& dataset, metric_t metric,
                         ground_truth_t const& truth, std::vector<record_t>& records) {
    char const* const metric_text = metric_name(metric);
    metric_rows_t const rows(dataset, metric);
    std::vector<std::unique_ptr<adapter_t>> adapters;
    adapters.push_back(make_quorvex_adapter(metric, dataset.base.dimensions));
    adapters.push_back(make_quorvex_batch_adapter(metric, dataset.base.dimensions));
    adapters.push_back(make_hnswlib_adapter(metric, dataset.base.dimensions));

    std::vector<std::size_t> thread_counts{options.threads};
    if (options.threads != 1 && options.serial_runs != 0)
        thread_counts.push_back(1);
    std::vector<std::vector<double>> seconds(adapters.size() * thread_counts.size());
    for (std::size_t t = 0; t != thread_counts.size(); ++t) {
        std::size_t const threads = thread_counts[t];
        std::size_t const runs = threads == 1 ? options.serial_runs : options.runs;
        for (std::size_t run = 0; run != runs; ++run)
            for (std::size_t i = 0; i != adapters.size(); ++i) {
                // Rotated, so that none is always first on a cold cache.
                std::size_t const slot = (i + run) % adapters.size();
                adapter_t& adapter = *adapters[slot];
                adapter.release();
                release_free_memory();
                stopwatch_t const watch;
                adapter.build(rows.base(adapter), threads);
                seconds[t * adapters.size() + slot].push_back(watch.seconds());
                std::fprintf(stderr, "%s %s: build on %zu threads, run %zu: %.3f s\n", adapter.library(),
                             metric_text, threads, run + 1, seconds[t * adapters.size() + slot].back());
                adapter.release();
            }
        for (std::size_t slot = 0; slot != adapters.size(); ++slot)
            records.push_back({adapters[slot]->library(), metric_text, threads, "build_seconds", 0,
                               median(seconds[t * adapters.size() + slot])});
    }

    profile_batch_build(*adapters[1], dataset.base, options.threads, metric_text, records);

    // Distances a vector costs each build, and the recall of the graphs at
    // equal expansions: both quorvex graphs built on every thread.
    std::vector<std::uint64_t> found(dataset.queries.count * truth.k);
    for (std::size_t slot = 0; slot != 2; ++slot) {
        adapter_t& adapter = *adapters[slot];
        batch_sizes_t const sizes = count_quorvex_batches([&] { adapter.build(dataset.base, options.threads); });
        double const per_vector = measured_vectors(sizes) / double(dataset.base.count);
        records.push_back({adapter.library(), metric_text, options.threads, "build_distances_per_vector", 0,
                           per_vector});
        std::fprintf(stderr, "%s %s: %.0f distances a vector\n", adapter.library(), metric_text, per_vector);
        for (std::size_t expansion : options.expansions) {
            matrix_t const& queries = rows.queries(adapter);
            adapter.set_expansion(expansion);
            for (std::size_t q = 0; q != queries.count; ++q)
                adapter.search(queries.row(q), truth.k, found.data() + q * truth.k);
            double const score = recall(truth, found, truth.k);
            records.push_back({adapter.library(), metric_text, options.threads, "built_recall_at_10", expansion,
                               score});
            std::fprintf(stderr, "%s %s: expansion %zu: recall %.4f\n", adapter.library(), metric_text, expansion,
                         score);
        }
        adapter.release();
    }
}

} // namespace ostra::quorvex::bench
