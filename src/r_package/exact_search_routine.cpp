#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "r_package/index_routines.hpp"
#include "r_package/row_split.hpp"
#include "r_package/scalar_conversion.hpp"

namespace {

/// The engine's exact search holds 16 bytes per (dataset vector, query) pair
/// while it works; queries go to it in blocks that keep this near 64 MiB per
/// thread whatever the dataset's size.
std::size_t const pair_bytes = 16;
std::size_t const working_bytes = std::size_t(1) << 26;

} // namespace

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
    std::size_t const bytes = vector_bytes(kind, dimension);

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
    std::mutex failure_mutex;
    quorvex_error_t failure = nullptr;
    if (wanted != 0 && rows != 0) {
        std::size_t const block = std::max<std::size_t>(1, working_bytes / (pair_bytes * count));
        run_split(rows, workers, [&](std::size_t begin, std::size_t end) {
            for (std::size_t first = begin; first < end; first += block) {
                std::size_t const taken = std::min(block, end - first);
                quorvex_error_t local = nullptr;
                quorvex_exact_search(converted_dataset.data(), count, bytes, converted_queries.data() + first * bytes,
                                     taken, bytes, kind, dimension, metric_kind, wanted, 1,
                                     keys.data() + first * wanted, wanted * sizeof(quorvex_key_t),
                                     distances.data() + first * wanted, wanted * sizeof(quorvex_distance_t), &local);
                if (local) {
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    if (!failure)
                        failure = local;
                    return;
                }
            }
        });
    }
    if (failure)
        cpp11::stop("Exact search failed: %s", failure);

    R_xlen_t const cells = static_cast<R_xlen_t>(rows * wanted);
    cpp11::writable::integers ids(cells);
    cpp11::writable::doubles found_distances(cells);
    for (std::size_t row = 0; row != rows; ++row)
        for (std::size_t rank = 0; rank != wanted; ++rank) {
            R_xlen_t const position = static_cast<R_xlen_t>(rows * rank + row);
            ids[position] = static_cast<int>(keys[row * wanted + rank]) + 1;
            found_distances[position] = static_cast<double>(distances[row * wanted + rank]);
        }
    ids.attr(R_DimSymbol) = cpp11::writable::integers({static_cast<int>(rows), static_cast<int>(wanted)});
    found_distances.attr(R_DimSymbol) =
        cpp11::writable::integers({static_cast<int>(rows), static_cast<int>(wanted)});
    using cpp11::literals::operator""_nm;
    return cpp11::writable::list({"ids"_nm = ids, "distances"_nm = found_distances});
}
