#include <algorithm>
#include <cstdint>
#include <vector>

#include "r_package/first_failure.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/matrix_rows.hpp"
#include "r_package/result_matrices.hpp"
#include "r_package/row_split.hpp"

namespace {

/// Keys that a filtered search must leave out, sorted for binary search.
int accepts_(quorvex_key_t key, void* state) {
    auto const& excluded = *static_cast<std::vector<quorvex_key_t> const*>(state);
    return !std::binary_search(excluded.begin(), excluded.end(), key);
}

} // namespace

cpp11::writable::list cpp_index_search_batch(SEXP index, SEXP query_rows, int k, int expansion, int threads,
                                             cpp11::integers exclude) {
    IndexWrapper& wrapper = usable_wrapper(index);
    matrix_rows_t const queries(query_rows);
    std::size_t const rows = queries.rows();
    std::size_t const dimension = static_cast<std::size_t>(wrapper.dimension);
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match index dimension (%zu)", queries.columns(), dimension);

    // Everything the workers read is copied out of R first.
    std::size_t const entries = quorvex_size(wrapper.index, nullptr);
    std::size_t const wanted = std::min(static_cast<std::size_t>(k), entries);
    std::vector<quorvex_key_t> excluded(static_cast<std::size_t>(exclude.size()));
    for (R_xlen_t i = 0; i != exclude.size(); ++i)
        excluded[static_cast<std::size_t>(i)] = static_cast<quorvex_key_t>(static_cast<std::uint32_t>(exclude[i]));
    std::sort(excluded.begin(), excluded.end());

    std::vector<quorvex_key_t> keys(rows * wanted, 0);
    std::vector<quorvex_distance_t> distances(rows * wanted, 0);
    std::vector<std::size_t> found(rows, 0);
    first_failure_t failure;

    if (wanted != 0 && rows != 0) {
        if (expansion > 0)
            quorvex_change_expansion_search(wrapper.index, static_cast<std::size_t>(expansion), nullptr);
        auto work = [&](std::size_t begin, std::size_t end) {
            std::vector<double> query(dimension);
            for (std::size_t row = begin; row != end; ++row) {
                queries.read(row, query.data());
                quorvex_error_t error = nullptr;
                quorvex_key_t* row_keys = keys.data() + row * wanted;
                quorvex_distance_t* row_distances = distances.data() + row * wanted;
                found[row] = excluded.empty()
                                 ? quorvex_search(wrapper.index, query.data(), quorvex_scalar_f64_k, wanted,
                                                  row_keys, row_distances, &error)
                                 : quorvex_filtered_search(wrapper.index, query.data(), quorvex_scalar_f64_k, wanted,
                                                           &accepts_, &excluded, row_keys, row_distances, &error);
                if (error) {
                    failure.note(error);
                    return;
                }
            }
        };
        run_split(rows, static_cast<std::size_t>(threads), work);
        if (expansion > 0)
            quorvex_change_expansion_search(wrapper.index, wrapper.expansion_search, nullptr);
    }
    if (failure.message)
        cpp11::stop("Search failed: %s", failure.message);

    return result_matrices(rows, wanted, keys.data(), distances.data(), found.data());
}
