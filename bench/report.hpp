#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace ostra::quorvex::bench {

/// What every row of a report shares: the data, the machine and the method.
struct run_context_t {
    /// One line per library: its name, compile options and kernels.
    struct library_t {
        std::string name;
        std::string options;
        std::string kernels;
    };
    std::vector<library_t> libraries;
    std::string date;
    std::string dataset;
    std::size_t base_count = 0;
    std::size_t query_count = 0;
    std::size_t dimensions = 0;
    std::string processor;
    std::size_t hardware_threads = 0;
    std::size_t runs = 0;
    std::size_t serial_runs = 0;
};

/// One figure of one library on one metric.
struct record_t {
    std::string library;
    std::string metric;
    /// Threads the measured operation ran on.
    std::size_t threads = 0;
    /// build_seconds, vectors_per_second, rss_growth_bytes, memory_usage_bytes,
    /// queries_per_second, recall_at_10, save_seconds, load_seconds,
    /// view_seconds, file_bytes, serialized_length, or nanoseconds per
    /// distance: pair_ns, batch8_ns, batch32_ns.
    std::string figure;
    /// Search breadth for search figures, 0 otherwise.
    std::size_t expansion = 0;
    double value = 0;
    /// Kernel-table records: the kernel set measured (this library's name
    /// for it, or the instruction set hnswlib was compiled for).
    std::string kernels = {};
};

/// One line per record, with the context repeated on every line so that
/// files from several machines can be concatenated and compared.
void write_csv(std::string const& path, run_context_t const& context, std::vector<record_t> const& records);

/// The build, search and persistence tables in Markdown.
void write_markdown(std::ostream& out, run_context_t const& context, std::vector<record_t> const& records,
                    std::vector<std::size_t> const& expansions);

} // namespace ostra::quorvex::bench
