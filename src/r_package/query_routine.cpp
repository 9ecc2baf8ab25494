/*
 * Answers a single vector or a matrix of queries at once on the calling thread, row after row,
 * with each query narrowed to float first. The results start out as NA and only the neighbours
 * found are written over them, so short or skipped searches need no further handling.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "r_package/index_wrapper.hpp"

cpp11::writable::list cpp_index_search(SEXP index, SEXP query, int k) {
    IndexWrapper& wrapper = validated_wrapper(index);
    if (k <= 0)
        cpp11::stop("k must be positive");
    quorvex_error_t error = nullptr;
    std::size_t const entries = quorvex_size(wrapper.index, &error);

    bool const is_matrix = Rf_isMatrix(query);
    // A plain vector counts as one row, with its length as the number of components.
    R_xlen_t const rows = is_matrix ? Rf_nrows(query) : 1;
    R_xlen_t const components = is_matrix ? Rf_ncols(query) : Rf_xlength(query);
    if (static_cast<std::uint64_t>(components) != wrapper.dimension)
        cpp11::stop("Query dimension (%d) does not match index dimension (%zu)", static_cast<int>(components),
                    static_cast<std::size_t>(wrapper.dimension));
    // R refuses a query that is not of type double here, before anything is allocated.
    double const* data = REAL(query);

    std::size_t const wanted = static_cast<std::size_t>(k);
    // Scratch space reused by each row; only the ranks found for the current row are copied, so
    // leftovers never reach R.
    std::vector<quorvex_key_t> keys(wanted, 0);
    std::vector<quorvex_distance_t> distances(wanted, 0);
    cpp11::writable::list result;

    // `k` is not cut down to the entries: 2 rows with `k` 5 give 10 cells even when the index
    // holds 3 vectors.
    R_xlen_t const cells = rows * static_cast<R_xlen_t>(k);
    cpp11::writable::integers ids(cells);
    cpp11::writable::doubles found_distances(cells);
    for (R_xlen_t i = 0; i != cells; ++i) {
        ids[i] = NA_INTEGER;
        found_distances[i] = NA_REAL;
    }
    // Only a matrix query gets matrices back; a vector query gets plain vectors of length `k`.
    if (is_matrix) {
        ids.attr(R_DimSymbol) = cpp11::writable::integers({static_cast<int>(rows), k});
        found_distances.attr(R_DimSymbol) = cpp11::writable::integers({static_cast<int>(rows), k});
    }

    std::vector<float> buffer(static_cast<std::size_t>(wrapper.dimension));
    for (R_xlen_t row = 0; row != rows; ++row) {
        for (std::size_t m = 0; m != buffer.size(); ++m)
            buffer[m] = static_cast<float>(is_matrix ? data[row + rows * static_cast<R_xlen_t>(m)] : data[m]);
        // Nothing to search, so the row keeps its NA values.
        if (entries == 0)
            continue;
        std::size_t const found = quorvex_search(wrapper.index, buffer.data(), quorvex_scalar_f32_k, wanted,
                                                 keys.data(), distances.data(), &error);
        if (error)
            cpp11::stop("Search failed: %s", error);
        for (std::size_t rank = 0; rank != std::min(found, wanted); ++rank) {
            // R matrices are column-major: with 3 rows, rank 2 of row 1 lands in cell 3 * 2 + 1 =
            // 7.
            R_xlen_t const position = is_matrix ? rows * static_cast<R_xlen_t>(rank) + row : static_cast<R_xlen_t>(rank);
            ids[position] = static_cast<int>(static_cast<std::uint32_t>(keys[rank]));
            found_distances[position] = static_cast<double>(distances[rank]);
        }
    }

    result.push_back(cpp11::named_arg("ids") = ids);
    result.push_back(cpp11::named_arg("distances") = found_distances);
    return result;
}
