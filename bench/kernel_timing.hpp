#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench_common.hpp"

namespace ostra::quorvex::bench {

/// Random rows of a base matrix to measure distances on: `lists` query rows,
/// each with `width` other rows, as a search measures one query against the
/// unvisited neighbours of a node. Rows are spread over the whole matrix, so
/// most of them come from memory rather than cache, as in a search.
struct distance_sample_t {
    std::size_t width = 0;
    /// One query row per list.
    std::vector<std::uint32_t> queries;
    /// `width` rows per list, list after list.
    std::vector<std::uint32_t> rows;
};

distance_sample_t draw_distance_sample(std::size_t base_count, std::size_t lists, std::size_t width, unsigned seed);

/// Nanoseconds per distance of one library's distance routine.
struct kernel_timing_t {
    /// The kernel set: this library's name for it, or the instruction set hnswlib compiled in.
    std::string kernels;
    /// One pair at a time.
    double pair_nanoseconds = 0;
    /// One query against a list of rows in one call, per distance; 0 when the library has no such call.
    double batch_nanoseconds = 0;
};

/// This library's built-in metric over 32-bit floats, under every kernel set
/// the processor has (only the set in use when the library cannot switch),
/// pairs and batches on `sample`. The set in use before is restored.
std::vector<kernel_timing_t> time_quorvex_kernels(metric_t metric, matrix_t const& base,
                                                  distance_sample_t const& sample);

/// Runs this library on the named kernel set from now on; false, changing
/// nothing, when the library or the processor lacks it.
bool use_quorvex_kernels(std::string const& name);

/// The name of the set in use: "serial" when the library cannot tell.
std::string quorvex_kernels_in_use();

/// hnswlib's distance function for `metric` (inner product over unit vectors
/// for cosine, as the benchmark gives them), pairs on `sample`.
kernel_timing_t time_hnswlib_distance(metric_t metric, matrix_t const& base, distance_sample_t const& sample);

/// The instruction set of the distance kernel hnswlib chose for `dimensions`
/// on this processor, from the sets it was compiled with.
std::string hnswlib_kernel(std::size_t dimensions);

/// Shares of this library's distance batches by vectors per batch.
struct batch_sizes_t {
    /// Lower bounds of the bins, ascending; a bin runs up to the next bound.
    static constexpr std::size_t bounds[] = {1, 2, 5, 9, 17, 33};
    /// Share of the batches in each bin; all 0 when none was counted.
    double shares[std::size(bounds)] = {};
    double mean = 0;
    std::uint64_t batches = 0;
};

/// The batches this library measures while `work` runs, from every thread;
/// the timings of other code are unaffected outside it.
batch_sizes_t count_quorvex_batches(std::function<void()> const& work);

/// The compile options hnswlib and this library were built with.
std::string hnswlib_compile_options();
std::string quorvex_compile_options();

} // namespace ostra::quorvex::bench
