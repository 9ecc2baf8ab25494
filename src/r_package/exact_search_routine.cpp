#include <algorithm>
#include <cstdint>
#include <vector>

#include "r_package/blocked_exact_search.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/result_matrices.hpp"
#include "r_package/scalar_conversion.hpp"

cpp11::writable::list cpp_exact_search(cpp11::doubles_matrix<> dataset, cpp11::doubles_matrix<> queries, int k,
                                       int metric, int scalar, int threads) {
    std::size_t const count = static_cast<std::size_t>(dataset.nrow());
    std::size_t const dimension = static_cast<std::size_t>(dataset.ncol());
    std::size_t const rows = static_cast<std::size_t>(queries.nrow());
    if (static_cast<std::size_t>(queries.ncol()) != dimension)
        cpp11::stop("Query dimension (%d) does not match dataset dimension (%zu)", queries.ncol(), dimension);
    auto const kind = static_cast<quorvex_scalar_kind_t>(scalar);
    auto const metric_kind = static_cast<quorvex_metric_kind_t>(metric);
    std::size_t const workers = static_cast<std::size_t>(threads);
    std::size_t const wanted = std::min(static_cast<std::size_t>(k), count);

    double const* dataset_data = REAL(dataset.data());
    double const* query_data = REAL(queries.data());
    std::vector<std::uint8_t> converted_dataset, converted_queries;
    quorvex_error_t error = convert_rows(dataset_data, count, dimension, kind, workers, converted_dataset);
    if (!error)
        error = convert_rows(query_data, rows, dimension, kind, workers, converted_queries);
    if (error)
        cpp11::stop("Failed to convert the vectors: %s", error);

    std::vector<quorvex_key_t> keys(rows * wanted, 0);
    std::vector<quorvex_distance_t> distances(rows * wanted, 0);
    if (quorvex_error_t failure =
            blocked_exact_search(converted_dataset.data(), count, converted_queries.data(), rows, kind, dimension,
                                 metric_kind, wanted, workers, keys.data(), distances.data()))
        cpp11::stop("Exact search failed: %s", failure);
    // Positions among the dataset rows become 1-based row numbers.
    for (quorvex_key_t& key : keys)
        ++key;
    return result_matrices(rows, wanted, keys.data(), distances.data());
}
