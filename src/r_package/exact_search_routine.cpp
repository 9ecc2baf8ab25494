#include <algorithm>
#include <cstdint>
#include <vector>

#include "r_package/blocked_exact_search.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/result_matrices.hpp"
#include "r_package/scalar_conversion.hpp"

cpp11::writable::list cpp_exact_search(SEXP dataset_rows, SEXP query_rows, int k, int metric, int scalar,
                                       int threads) {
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
    std::size_t const wanted = std::min(static_cast<std::size_t>(k), count);

    std::vector<std::uint8_t> converted_dataset, converted_queries;
    quorvex_error_t error = convert_rows(dataset, kind, workers, converted_dataset);
    if (!error)
        error = convert_rows(queries, kind, workers, converted_queries);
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

    // Every query is ranked against the whole dataset, a block of queries at
    // a time, so that the ranked cells stay near 256 MiB whatever the sizes.
    std::size_t const block =
        std::max<std::size_t>(workers, (std::size_t(1) << 28) / (12 * std::max<std::size_t>(count, 1)));
    std::size_t const bytes = vector_bytes(kind, dimension);
    float const limit = static_cast<float>(radius);
    cpp11::writable::list ids(static_cast<R_xlen_t>(rows));
    cpp11::writable::list distances(static_cast<R_xlen_t>(rows));
    std::vector<quorvex_key_t> keys;
    std::vector<quorvex_distance_t> ranked;
    for (std::size_t first = 0; first < rows; first += block) {
        std::size_t const taken = std::min(block, rows - first);
        keys.assign(taken * count, 0);
        ranked.assign(taken * count, 0);
        if (quorvex_error_t failure =
                blocked_exact_search(converted_dataset.data(), count, converted_queries.data() + first * bytes,
                                     taken, kind, dimension, metric_kind, count, workers, keys.data(),
                                     ranked.data()))
            cpp11::stop("Exact search failed: %s", failure);
        for (std::size_t j = 0; j != taken; ++j) {
            quorvex_key_t const* row_keys = keys.data() + j * count;
            quorvex_distance_t const* row_distances = ranked.data() + j * count;
            std::size_t within = 0;
            while (within != count && row_distances[within] <= limit)
                ++within;
            cpp11::writable::integers row_ids(static_cast<R_xlen_t>(within));
            cpp11::writable::doubles kept(static_cast<R_xlen_t>(within));
            for (std::size_t r = 0; r != within; ++r) {
                row_ids[static_cast<R_xlen_t>(r)] = static_cast<int>(row_keys[r] + 1);
                kept[static_cast<R_xlen_t>(r)] = static_cast<double>(row_distances[r]);
            }
            ids[static_cast<R_xlen_t>(first + j)] = row_ids;
            distances[static_cast<R_xlen_t>(first + j)] = kept;
        }
    }
    cpp11::writable::list result;
    result.push_back(cpp11::named_arg("ids") = ids);
    result.push_back(cpp11::named_arg("distances") = distances);
    return result;
}
