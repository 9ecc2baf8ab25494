#include <cstdint>
#include <vector>

#include "r_package/first_failure.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/matrix_rows.hpp"
#include "r_package/row_split.hpp"

namespace {

/// One query's answer, nearest first.
struct within_t {
    std::vector<quorvex_key_t> keys;
    std::vector<quorvex_distance_t> distances;
};

/// The whole answer for one query: a first call with the room the last
/// answer needed, and a second one when that was too little.
quorvex_error_t search_one_(quorvex_index_t index, double const* query, float radius, bool exact, within_t& within,
                            std::size_t& room) {
    for (;;) {
        within.keys.resize(room);
        within.distances.resize(room);
        quorvex_error_t error = nullptr;
        std::size_t const found = quorvex_search_radius(index, query, quorvex_scalar_f64_k, radius, exact, room,
                                                        within.keys.data(), within.distances.data(), &error);
        if (error)
            return error;
        if (found <= room) {
            within.keys.resize(found);
            within.distances.resize(found);
            return nullptr;
        }
        room = found;
    }
}

} // namespace

cpp11::writable::list cpp_index_search_radius(SEXP index, SEXP query_rows, double radius, bool exact, int expansion,
                                              int threads) {
    IndexWrapper& wrapper = usable_wrapper(index);
    matrix_rows_t const queries(query_rows);
    std::size_t const rows = queries.rows();
    std::size_t const dimension = static_cast<std::size_t>(wrapper.dimension);
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match index dimension (%zu)", queries.columns(), dimension);

    std::vector<within_t> answers(rows);
    first_failure_t failure;
    float const engine_radius = static_cast<float>(radius);
    if (expansion > 0)
        quorvex_change_expansion_search(wrapper.index, static_cast<std::size_t>(expansion), nullptr);
    run_split(rows, static_cast<std::size_t>(threads), [&](std::size_t begin, std::size_t end) {
        std::vector<double> query(dimension);
        std::size_t room = 64;
        for (std::size_t row = begin; row != end; ++row) {
            queries.read(row, query.data());
            if (quorvex_error_t error =
                    search_one_(wrapper.index, query.data(), engine_radius, exact, answers[row], room)) {
                failure.note(error);
                return;
            }
        }
    });
    if (expansion > 0)
        quorvex_change_expansion_search(wrapper.index, wrapper.expansion_search, nullptr);
    if (failure.message)
        cpp11::stop("Search failed: %s", failure.message);

    cpp11::writable::list ids(static_cast<R_xlen_t>(rows));
    cpp11::writable::list distances(static_cast<R_xlen_t>(rows));
    for (std::size_t row = 0; row != rows; ++row) {
        within_t const& within = answers[row];
        cpp11::writable::integers row_ids(static_cast<R_xlen_t>(within.keys.size()));
        cpp11::writable::doubles row_distances(static_cast<R_xlen_t>(within.keys.size()));
        for (std::size_t i = 0; i != within.keys.size(); ++i) {
            row_ids[static_cast<R_xlen_t>(i)] = static_cast<int>(static_cast<std::uint32_t>(within.keys[i]));
            row_distances[static_cast<R_xlen_t>(i)] = static_cast<double>(within.distances[i]);
        }
        ids[static_cast<R_xlen_t>(row)] = row_ids;
        distances[static_cast<R_xlen_t>(row)] = row_distances;
    }
    cpp11::writable::list result;
    result.push_back(cpp11::named_arg("ids") = ids);
    result.push_back(cpp11::named_arg("distances") = distances);
    return result;
}
