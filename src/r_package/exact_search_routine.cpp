/*
 * Answers exact nearest-neighbour queries over two R matrices, with one routine for the k nearest
 * and one for a radius. Both compare the column counts and pack the rows as `scalar` vectors
 * before any search. The k-nearest routine then only fills a job and hands it to a worker that R
 * polls, while the radius routine searches within the call and returns finished lists. Its native
 * callbacks write to C++ vectors alone, and the R lists are built after they are done.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "r_package/first_failure.hpp"

#include "r_package/blocked_exact_search.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/matrix_rows.hpp"
#include "r_package/row_split.hpp"
#include "r_package/scalar_conversion.hpp"

SEXP cpp_exact_search(SEXP dataset_rows, SEXP query_rows, int k, int metric, int scalar, int threads) {
    matrix_rows_t const dataset(dataset_rows);
    matrix_rows_t const queries(query_rows);
    std::size_t const count = dataset.rows();
    std::size_t const dimension = dataset.columns();
    std::size_t const rows = queries.rows();
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match dataset dimension (%zu)", queries.columns(), dimension);
    auto job = std::make_unique<exact_job_t>();
    job->count = count;
    job->rows = rows;
    job->kind = static_cast<quorvex_scalar_kind_t>(scalar);
    job->dimension = dimension;
    job->metric = static_cast<quorvex_metric_kind_t>(metric);
    // Cuts `k` to the dataset: k = 10 over 4 rows gives 4 results per query, which keeps the job's
    // rule that `wanted` is at most `count`.
    job->wanted = std::min(static_cast<std::size_t>(k), count);
    job->threads = static_cast<std::size_t>(threads);

    quorvex_error_t error = convert_rows(dataset, job->kind, job->threads, job->vectors);
    if (!error)
        error = convert_rows(queries, job->kind, job->threads, job->queries);
    if (error)
        cpp11::stop("Failed to convert the vectors: %s", error);
    // `owners` stays empty, so the job reports positions as row numbers from 1.
    return start_exact_job(std::move(job));
}

// Ranks all `count` vectors for each query and keeps the leading part within `radius`, so the
// number of results differs from query to query and may be zero.
cpp11::writable::list cpp_exact_search_radius(SEXP dataset_rows, SEXP query_rows, double radius, int metric,
                                              int scalar, int threads) {
    matrix_rows_t const dataset(dataset_rows);
    matrix_rows_t const queries(query_rows);
    std::size_t const count = dataset.rows();
    std::size_t const dimension = dataset.columns();
    std::size_t const rows = queries.rows();
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match dataset dimension (%zu)", queries.columns(), dimension);
    auto const kind = static_cast<quorvex_scalar_kind_t>(scalar);
    auto const metric_kind = static_cast<quorvex_metric_kind_t>(metric);
    std::size_t const workers = static_cast<std::size_t>(threads);

    std::vector<std::uint8_t> converted_dataset, converted_queries;
    quorvex_error_t error = convert_rows(dataset, kind, workers, converted_dataset);
    if (!error)
        error = convert_rows(queries, kind, workers, converted_queries);
    if (error)
        cpp11::stop("Failed to convert the vectors: %s", error);

    // Each query is ranked against the whole dataset, one query at a time per
    // thread, and cut at the radius.
    std::size_t const bytes = vector_bytes(kind, dimension);
    // Distances are compared with the radius in single precision: a distance stored as the float
    // nearest 0.1 still counts as within 0.1.
    float const limit = static_cast<float>(radius);
    // One slot per query, sized before the split, so that blocks fill separate elements without a
    // lock.
    std::vector<std::vector<quorvex_key_t>> kept_keys(rows);
    std::vector<std::vector<quorvex_distance_t>> kept_distances(rows);
    first_failure_t failure;
    // With an empty dataset the search is skipped and each query keeps its empty slot, giving
    // zero-length results.
    if (count != 0)
        run_split(rows, workers, [&](std::size_t begin, std::size_t end) {
            // Room for one full ranking, allocated once per block and overwritten by each of its
            // queries.
            std::vector<quorvex_key_t> keys;
            std::vector<quorvex_distance_t> ranked;
            try {
                keys.resize(count);
                ranked.resize(count);
            } catch (...) {
                // The note keeps only the pointer, so the message has to be a static text such as
                // this literal.
                failure.note("Out of memory!");
                return;
            }
            for (std::size_t row = begin; row != end; ++row) {
                quorvex_error_t local = nullptr;
                // Searches for one query, found `row * bytes` into the packed queries, asking for
                // all `count` neighbours on one thread, since the split already spreads the
                // queries over `workers`.
                quorvex_exact_search(converted_dataset.data(), count, bytes, converted_queries.data() + row * bytes, 1,
                                     bytes, kind, dimension, metric_kind, count, 1, keys.data(),
                                     count * sizeof(quorvex_key_t), ranked.data(),
                                     count * sizeof(quorvex_distance_t), &local);
                if (local) {
                    // The rest of the block is dropped, which loses nothing: a noted failure makes
                    // the whole call raise an error below.
                    failure.note(local);
                    return;
                }
                // The ranking runs from nearest to farthest, so the first distance above the limit
                // ends the scan. Distances 0.1, 0.4 and 0.9 with a limit of 0.4 give `within` = 2,
                // the limit itself included. Testing `count` first keeps the read inside `ranked`.
                std::size_t within = 0;
                while (within != count && ranked[within] <= limit)
                    ++within;
                kept_keys[row].assign(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(within));
                kept_distances[row].assign(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(within));
            }
        });
    if (failure.message)
        cpp11::stop("Exact search failed: %s", failure.message);

    cpp11::writable::list ids(static_cast<R_xlen_t>(rows));
    cpp11::writable::list distances(static_cast<R_xlen_t>(rows));
    for (std::size_t row = 0; row != rows; ++row) {
        R_xlen_t const within = static_cast<R_xlen_t>(kept_keys[row].size());
        cpp11::writable::integers row_ids(within);
        cpp11::writable::doubles row_distances(within);
        for (R_xlen_t r = 0; r != within; ++r) {
            // Positions count from 0 and R rows from 1: position 0 becomes id 1.
            row_ids[r] = static_cast<int>(kept_keys[row][static_cast<std::size_t>(r)] + 1);
            row_distances[r] = static_cast<double>(kept_distances[row][static_cast<std::size_t>(r)]);
        }
        ids[static_cast<R_xlen_t>(row)] = row_ids;
        distances[static_cast<R_xlen_t>(row)] = row_distances;
    }
    cpp11::writable::list result;
    result.push_back(cpp11::named_arg("ids") = ids);
    result.push_back(cpp11::named_arg("distances") = distances);
    return result;
}
