#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "dataset.hpp"
#include "ground_truth.hpp"
#include "report.hpp"

// The measurements of this library alone, beside the comparison with the
// other libraries: its storage kinds, and removals followed by compaction.

namespace ostra::quorvex::bench {

/// What a scenario needs of the run's options.
struct scenario_options_t {
    std::vector<std::size_t> expansions;
    /// Threads of the builds of the churn and compaction scenarios.
    std::size_t threads = 1;
    /// Threads of the storage kinds' builds.
    std::size_t kind_threads = 1;
    std::size_t runs = 1;
    /// Repetitions of the single-thread builds.
    std::size_t serial_runs = 1;
    std::string results_directory;
};

/// Builds one index per storage kind in `kinds` (f32, f16, bf16, i8) over the
/// raw data on `kind_threads` threads and searches it on one, scoring against
/// `truth`, the exact neighbours in 32-bit floats. Adds build, search and
/// size records under the library "quorvex <kind>".
void measure_storage_kinds(scenario_options_t const& options, dataset_t const& dataset, metric_t metric,
                           ground_truth_t const& truth, std::vector<std::string> const& kinds,
                           std::vector<record_t>& records);

/// The first half of the base indexed, every other entry of it removed and as
/// many new vectors (the third quarter of the base) added; searched before
/// and after quorvex_compact, and the same churn on hnswlib, which reuses a
/// deleted element's place when a point is added under its label. Recall is
/// against the exact neighbours among the vectors left. Adds "churn_*" and
/// "compact_seconds" records.
void measure_churn(scenario_options_t const& options, dataset_t const& dataset, metric_t metric,
                   std::vector<record_t>& records);

/// The compaction target: `count` random vectors of `dimensions` (Gaussian),
/// 99 of every 100 removed, searched before and after quorvex_compact with
/// `query_count` random queries. Adds "sparse_*" records.
void measure_sparse_compaction(scenario_options_t const& options, std::size_t count, std::size_t dimensions,
                               std::size_t query_count, std::vector<record_t>& records);

/// Small data sets hard for graphs (tight separated clusters, a grid, every
/// row twice, a tiny clustered set at expansion_add 10, a set smaller than
/// one batch round, a batch far from the rows indexed before it), each built
/// on `threads` threads by one batch addition ("quorvex batch"), by single
/// additions ("quorvex") and by hnswlib, every row then searched with its
/// own vector. Adds "hard_<set>_build_seconds", "_recall_at_10",
/// "_found_self" and, for this library, "_unreachable" records.
void measure_hard_data_sets(scenario_options_t const& options, std::vector<record_t>& records);

/// The table of the hard data sets' records, when there are any.
void write_hard_data_markdown(std::ostream& out, std::vector<record_t> const& records);

/// Builds the base by single additions, one batch and hnswlib, `runs` times
/// on `threads` threads and `serial_runs` times on one, in
/// turns; then one batch build observed for where its time goes, and both of
/// this library's graphs built again on `threads` threads, counting the
/// distances they measure and scoring them against `truth` at every
/// expansion. Adds "build_seconds", "batch_*", "build_distances_per_vector"
/// and "built_recall_at_10" records.
void measure_batch_build(scenario_options_t const& options, dataset_t const& dataset, metric_t metric,
                         ground_truth_t const& truth, std::vector<record_t>& records);

/// The tables of the records above, for whichever of them were measured.
void write_scenario_markdown(std::ostream& out, std::vector<record_t> const& records,
                             std::vector<std::size_t> const& expansions);

} // namespace ostra::quorvex::bench
