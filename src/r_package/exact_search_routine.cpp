#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "r_package/blocked_exact_search.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/scalar_conversion.hpp"

SEXP cpp_exact_search(cpp11::doubles_matrix<> dataset, cpp11::doubles_matrix<> queries, int k, int metric,
                      int scalar, int threads) {
    std::size_t const count = static_cast<std::size_t>(dataset.nrow());
    std::size_t const dimension = static_cast<std::size_t>(dataset.ncol());
    std::size_t const rows = static_cast<std::size_t>(queries.nrow());
    if (static_cast<std::size_t>(queries.ncol()) != dimension)
        cpp11::stop("Query dimension (%d) does not match dataset dimension (%zu)", queries.ncol(), dimension);
    auto job = std::make_unique<exact_job_t>();
    job->count = count;
    job->rows = rows;
    job->kind = static_cast<quorvex_scalar_kind_t>(scalar);
    job->dimension = dimension;
    job->metric = static_cast<quorvex_metric_kind_t>(metric);
    job->wanted = std::min(static_cast<std::size_t>(k), count);
    job->threads = static_cast<std::size_t>(threads);

    quorvex_error_t error =
        convert_rows(REAL(dataset.data()), count, dimension, job->kind, job->threads, job->vectors);
    if (!error)
        error = convert_rows(REAL(queries.data()), rows, dimension, job->kind, job->threads, job->queries);
    if (error)
        cpp11::stop("Failed to convert the vectors: %s", error);
    return start_exact_job(std::move(job));
}
