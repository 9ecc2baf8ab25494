#include <cstdint>
#include <memory>
#include <vector>

#include "r_package/index_routines.hpp"
#include "r_package/row_search_job.hpp"

namespace {

/// One query's answer, nearest first.
struct within_t {
    std::vector<quorvex_key_t> keys;
    std::vector<quorvex_distance_t> distances;
};

/// The whole answer for one query: a first call with the room the last
/// answer needed, and a second one when that was too little.
quorvex_error_t search_one_(quorvex_index_t index, double const* query, float radius,
                            quorvex_search_options_t const& options, within_t& within, std::size_t& room) {
    for (;;) {
        within.keys.resize(room);
        within.distances.resize(room);
        quorvex_error_t error = nullptr;
        std::size_t const found =
            quorvex_search_radius_with_options(index, query, quorvex_scalar_f64_k, radius, false, room, &options,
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

/// The stored vectors within a radius of each row that the graph walk
/// reaches, as one list of ids and one of distances, an element per row.
class radius_job_t final : public row_search_job_t {
  public:
    radius_job_t(IndexWrapper& wrapper, matrix_rows_t queries, float radius)
        : row_search_job_t(wrapper, queries, queries.rows()), radius_(radius), answers_(queries.rows()) {}

  private:
    /// The hint is the room the worker's last answer needed.
    quorvex_error_t search_row_(std::size_t row, double const* query, std::size_t& room) noexcept override {
        if (room == 0)
            room = 64;
        try {
            return search_one_(wrapper_.index, query, radius_, search_options_, answers_[row], room);
        } catch (...) {
            return "Out of memory!";
        }
    }

    SEXP answer_() override {
        R_xlen_t const rows = static_cast<R_xlen_t>(answers_.size());
        cpp11::writable::list ids(rows);
        cpp11::writable::list distances(rows);
        for (R_xlen_t row = 0; row != rows; ++row) {
            within_t const& within = answers_[static_cast<std::size_t>(row)];
            // A row without matches gives two vectors of length 0, not NULL, so the lists keep one
            // element per query.
            R_xlen_t const count = static_cast<R_xlen_t>(within.keys.size());
            cpp11::writable::integers row_ids(count);
            cpp11::writable::doubles row_distances(count);
            for (R_xlen_t i = 0; i != count; ++i) {
                row_ids[i] = static_cast<int>(static_cast<std::uint32_t>(within.keys[static_cast<std::size_t>(i)]));
                row_distances[i] = static_cast<double>(within.distances[static_cast<std::size_t>(i)]);
            }
            ids[row] = row_ids;
            distances[row] = row_distances;
        }
        cpp11::writable::list result;
        result.push_back(cpp11::named_arg("ids") = ids);
        result.push_back(cpp11::named_arg("distances") = distances);
        return result;
    }

    float const radius_;
    std::vector<within_t> answers_;
};

} // namespace

SEXP cpp_index_search_radius_start(SEXP index, SEXP query_rows, double radius, int expansion, int threads) {
    IndexWrapper& wrapper = usable_wrapper(index);
    matrix_rows_t const queries(query_rows);
    check_query_dimension(wrapper, queries);
    return start_row_search(std::make_unique<radius_job_t>(wrapper, queries, static_cast<float>(radius)), index,
                            query_rows, expansion, threads);
}
