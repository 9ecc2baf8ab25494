#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "dataset.hpp"

namespace ostra::quorvex::bench {

/// The positions in the base of the `k` closest vectors to each query, row by row.
struct ground_truth_t {
    std::size_t k = 0;
    std::vector<std::uint64_t> neighbours;

    std::uint64_t const* row(std::size_t query) const noexcept { return neighbours.data() + query * k; }
};

/// The exact neighbours by quorvex_exact_search, read from a cache file in
/// `cache_directory` when one made for the same data, metric and k exists, and
/// written there otherwise. The brute force runs on `threads` threads, each
/// over its own batch of queries.
ground_truth_t exact_neighbours(dataset_t const& dataset, metric_t metric, std::size_t k, std::size_t threads,
                                std::string const& cache_directory);

/// The fraction of the exact top `k` of each query found in `found`
/// (`k` keys a row), averaged over the queries.
double recall(ground_truth_t const& truth, std::vector<std::uint64_t> const& found, std::size_t k);

} // namespace ostra::quorvex::bench
