/*
 * Transposes search results from blocks laid out query after query into the column-major matrices
 * R uses, with NA for the ranks a query did not fill.
 */
#include "r_package/result_matrices.hpp"

#include <cstdint>

cpp11::writable::list result_matrices(std::size_t rows, std::size_t wanted, quorvex_key_t const* keys,
                                      quorvex_distance_t const* distances,
                                      std::size_t const* found) {
    R_xlen_t const cells = static_cast<R_xlen_t>(rows * wanted);
    cpp11::writable::integers ids(cells);
    cpp11::writable::doubles found_distances(cells);
    for (std::size_t row = 0; row != rows; ++row)
        for (std::size_t rank = 0; rank != wanted; ++rank) {
            // With 3 rows and `wanted` 2, rank 1 of row 1 is read from 1 * 2 + 1 = 3 and written
            // to 3 * 1 + 1 = 4.
            R_xlen_t const position = static_cast<R_xlen_t>(rows * rank + row);
            bool const present = !found || rank < found[row];
            std::size_t const at = row * wanted + rank;
            ids[position] = present ? static_cast<int>(static_cast<std::uint32_t>(keys[at])) : NA_INTEGER;
            found_distances[position] = present ? static_cast<double>(distances[at]) : NA_REAL;
        }
    // The dimensions are set even when there are no cells, so 5 queries with `wanted` 0 still give
    // a 5 by 0 matrix.
    ids.attr(R_DimSymbol) = cpp11::writable::integers({static_cast<int>(rows), static_cast<int>(wanted)});
    found_distances.attr(R_DimSymbol) =
        cpp11::writable::integers({static_cast<int>(rows), static_cast<int>(wanted)});
    using cpp11::literals::operator""_nm;
    return cpp11::writable::list({"ids"_nm = ids, "distances"_nm = found_distances});
}
