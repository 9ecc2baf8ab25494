// Exact search against faiss's flat indexes: the same queries against the
// whole base, on one thread and on every thread, in nanoseconds per distance,
// with the share of the two top-10 lists that agree.

#include <dlfcn.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <cstdio>
#include <iomanip>
#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "exact_search_bench.hpp"
#include "quorvex.h"

namespace ostra::quorvex::bench {
namespace {

using label_t = faiss::Index::idx_t;
// Neighbours kept per query on both sides; agreement and the result arrays use it as their row
// length.
constexpr std::size_t exact_k = 10;

/// OpenBLAS's thread setter when the BLAS faiss runs on is OpenBLAS.
using set_threads_t = void (*)(int);

// Looks the symbol up at run time, so that the program does not depend on one BLAS at link time.
// The result is null when the symbol is not loaded, and callers must test it.
set_threads_t openblas_thread_setter() {
    return reinterpret_cast<set_threads_t>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
}

// Strides are passed in bytes, and the matrices are tightly packed, so one row is dimensions *
// sizeof(float). The result holds exact_k keys per query, row after row, in the layout agreement
// expects.
std::vector<std::uint64_t> quorvex_exact(matrix_t const& base, matrix_t const& queries, metric_t metric,
                                         std::size_t threads) {
    std::vector<std::uint64_t> keys(queries.count * exact_k);
    std::vector<float> distances(queries.count * exact_k);
    quorvex_error_t error = nullptr;
    quorvex_exact_search(base.values.data(), base.count, base.dimensions * sizeof(float), queries.values.data(),
                         queries.count, queries.dimensions * sizeof(float), quorvex_scalar_f32_k, base.dimensions,
                         metric == metric_t::l2sq ? quorvex_metric_l2sq_k : quorvex_metric_cos_k, exact_k, threads,
                         keys.data(), exact_k * sizeof(std::uint64_t), distances.data(), exact_k * sizeof(float),
                         &error);
    if (error)
        throw std::runtime_error(std::string("quorvex_exact_search: ") + error);
    return keys;
}

// Two thread settings are needed: faiss splits its work with OpenMP, while matrix products inside
// it may run on OpenBLAS's own threads. Both go back to one thread after the search, so that a
// later measurement does not inherit this call's thread count.
std::vector<std::uint64_t> faiss_exact(faiss::IndexFlat& index, matrix_t const& queries, std::size_t threads) {
    omp_set_num_threads(static_cast<int>(threads));
    if (set_threads_t const set_threads = openblas_thread_setter())
        set_threads(static_cast<int>(threads));
    std::vector<label_t> labels(queries.count * exact_k);
    std::vector<float> distances(queries.count * exact_k);
    index.search(static_cast<label_t>(queries.count), queries.values.data(), static_cast<label_t>(exact_k),
                 distances.data(), labels.data());
    omp_set_num_threads(1);
    if (set_threads_t const set_threads = openblas_thread_setter())
        set_threads(1);
    // faiss labels are signed; the range constructor converts them to the unsigned keys
    // quorvex_exact returns, so the lists can be compared.
    return {labels.begin(), labels.end()};
}

/// The share of the entries of one top-k list that the other list holds too.
double agreement(std::vector<std::uint64_t> const& a, std::vector<std::uint64_t> const& b, std::size_t rows) {
    double shared = 0;
    for (std::size_t q = 0; q != rows; ++q) {
        // Order within a list does not matter, so neighbours swapped by rounding still agree. Two
        // queries sharing 9 and 10 of their ten keys give 19 / 20 = 0.95.
        std::unordered_set<std::uint64_t> const first(a.begin() + q * exact_k, a.begin() + (q + 1) * exact_k);
        for (std::size_t r = 0; r != exact_k; ++r)
            shared += first.count(b[q * exact_k + r]);
    }
    return rows ? shared / double(rows * exact_k) : 0;
}

matrix_t first_rows(matrix_t const& matrix, std::size_t rows) {
    matrix_t kept;
    kept.count = std::min(rows, matrix.count);
    kept.dimensions = matrix.dimensions;
    kept.values.assign(matrix.values.begin(), matrix.values.begin() + kept.count * matrix.dimensions);
    return kept;
}

} // namespace

// write_exact_markdown drops this text into the middle of a sentence, so either result has to read
// as a noun phrase.
std::string faiss_blas() {
    using config_t = char* (*)();
    if (auto const config = reinterpret_cast<config_t>(dlsym(RTLD_DEFAULT, "openblas_get_config")))
        return config();
    return "a BLAS other than OpenBLAS (Debian's reference BLAS is about 25 times slower: install "
           "libopenblas0-pthread)";
}

void measure_exact_search(dataset_t const& dataset, metric_t metric, std::size_t threads,
                          std::vector<record_t>& records) {
    char const* const metric_text = metric_name(metric);
    // faiss has no cosine: its inner product over unit copies ranks the same neighbours.
    matrix_t const faiss_base = metric == metric_t::cos ? normalized(dataset.base) : dataset.base;
    std::unique_ptr<faiss::IndexFlat> index;
    if (metric == metric_t::l2sq)
        index = std::make_unique<faiss::IndexFlatL2>(static_cast<label_t>(dataset.base.dimensions));
    else
        index = std::make_unique<faiss::IndexFlatIP>(static_cast<label_t>(dataset.base.dimensions));
    // The index is filled before a stopwatch starts, so the faiss timings leave this step out.
    index->add(static_cast<label_t>(faiss_base.count), faiss_base.values.data());

    std::vector<std::size_t> thread_counts = {1};
    // With threads == 1 a second entry would measure the same case twice.
    if (threads != 1)
        thread_counts.push_back(threads);
    for (std::size_t query_count : {std::size_t(1000), std::size_t(10000)}) {
        // A smaller query set skips this size instead of measuring fewer queries under a name that
        // promises more.
        if (query_count > dataset.queries.count)
            continue;
        matrix_t const queries = first_rows(dataset.queries, query_count);
        matrix_t const faiss_queries = metric == metric_t::cos ? normalized(queries) : queries;
        // Exact search compares each query with each base row: 1000 queries over 60000 rows are
        // 6e7 distances, so 0.6 s comes to 10 ns apiece.
        double const distances = double(queries.count) * double(dataset.base.count);
        std::string const suffix = "_q" + std::to_string(query_count);
        for (std::size_t thread_count : thread_counts) {
            // The two take turns, so that a drift of the machine's speed touches both.
            stopwatch_t const ours_watch;
            std::vector<std::uint64_t> const ours = quorvex_exact(dataset.base, queries, metric, thread_count);
            double const ours_ns = ours_watch.seconds() * 1e9 / distances;
            stopwatch_t const theirs_watch;
            std::vector<std::uint64_t> const theirs = faiss_exact(*index, faiss_queries, thread_count);
            double const theirs_ns = theirs_watch.seconds() * 1e9 / distances;
            double const agreed = agreement(ours, theirs, queries.count);
            records.push_back({"quorvex", metric_text, thread_count, "exact_ns" + suffix, 0, ours_ns});
            records.push_back({"faiss", metric_text, thread_count, "exact_ns" + suffix, 0, theirs_ns});
            // Agreement is a property of the pair; it is filed once, under faiss, and
            // write_exact_markdown reads it without looking at the library.
            records.push_back({"faiss", metric_text, thread_count, "exact_agreement" + suffix, 0, agreed});
            std::fprintf(stderr,
                         "exact %s, %zu queries, %zu threads: quorvex %.2f ns, faiss %.2f ns a distance, "
                         "agreement %.5f\n",
                         metric_text, query_count, thread_count, ours_ns, theirs_ns, agreed);
        }
    }
}

// Collects the flat records back into one table row per metric, query count and thread count,
// ignoring other figures. The query counts and the suffix must match those of
// measure_exact_search, or its records are silently left out. A value without a record shows as 0.
void write_exact_markdown(std::ostream& out, std::vector<record_t> const& records) {
    struct row_t {
        double ours = 0, theirs = 0, agreed = 0;
    };
    // Keyed by metric, queries and threads, in that order.
    std::map<std::tuple<std::string, std::size_t, std::size_t>, row_t> rows;
    for (record_t const& record : records) {
        for (std::size_t query_count : {std::size_t(1000), std::size_t(10000)}) {
            std::string const suffix = "_q" + std::to_string(query_count);
            auto const key = std::make_tuple(record.metric, query_count, record.threads);
            // The whole name is compared, so "_q1000" does not pick up the "_q10000" records.
            if (record.figure == "exact_ns" + suffix)
                (record.library == "quorvex" ? rows[key].ours : rows[key].theirs) = record.value;
            else if (record.figure == "exact_agreement" + suffix)
                rows[key].agreed = record.value;
        }
    }
    // No heading is written when no exact search was measured.
    if (rows.empty())
        return;
    out << "\n#### Exact search: nanoseconds per distance\n\n"
        << "Every query against every base vector, the ten nearest kept; faiss's IndexFlatL2, and its "
           "IndexFlatIP over unit copies for cos, on "
        << faiss_blas()
        << ". Speed is faiss's time over this library's (above 1: this library is faster); agreement is the "
           "share of the two top-10 lists in common.\n\n"
        << "| metric | queries | threads | quorvex ns | faiss ns | speed against faiss | agreement |\n"
        << "|---|--:|--:|--:|--:|--:|--:|\n";
    for (auto const& [key, row] : rows) {
        // Times of 2.00 and 3.00 ns give 1.50x; when this library's time is absent the ratio
        // prints as 0.00x instead of dividing by zero.
        out << "| " << std::get<0>(key) << " | " << std::get<1>(key) << " | " << std::get<2>(key) << " | "
            << std::fixed << std::setprecision(2) << row.ours << " | " << row.theirs << " | "
            << (row.ours > 0 ? row.theirs / row.ours : 0) << "x | " << std::setprecision(5) << row.agreed
            << " |\n";
        // Fixed notation would otherwise carry over to whatever is written to the stream next.
        out.unsetf(std::ios::fixed);
    }
}

} // namespace ostra::quorvex::bench
