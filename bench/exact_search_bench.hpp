#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "dataset.hpp"
#include "report.hpp"

namespace ostra::quorvex::bench {

/// Exact search of the first 1,000 and the first 10,000 queries (those the
/// data has) against the whole base, on one thread and on `threads`: this
/// library's quorvex_exact_search over the raw vectors against faiss's
/// IndexFlatL2, or IndexFlatIP over unit copies for cos. Adds "exact_ns_qN"
/// records (nanoseconds per distance) for both, and "exact_agreement_qN"
/// (the share of the two top-10 lists in common) under faiss.
void measure_exact_search(dataset_t const& dataset, metric_t metric, std::size_t threads,
                          std::vector<record_t>& records);

/// The BLAS faiss runs on, as the process finds it.
std::string faiss_blas();

/// The exact-search table of the records above, when there are any.
void write_exact_markdown(std::ostream& out, std::vector<record_t> const& records);

} // namespace ostra::quorvex::bench
