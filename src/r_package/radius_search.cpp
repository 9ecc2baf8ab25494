#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "r_package/first_failure.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/matrix_rows.hpp"
#include "r_package/worker_job.hpp"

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

/// Fewer queries than this are answered on R's thread, as for the searches.
std::size_t const rows_searched_at_once = 32;

/// The range searches of every row of a query matrix; each worker claims the
/// next row until none is left. A search changes nothing, so an abort only
/// restores the handle's search breadth.
class radius_job_t final : public worker_job_t {
  public:
    radius_job_t(IndexWrapper& wrapper, matrix_rows_t queries, float radius, bool exact, bool expansion_changed)
        : worker_job_t(wrapper, queries.rows()), queries_(queries), radius_(radius), exact_(exact),
          expansion_changed_(expansion_changed), answers_(queries.rows()) {}

    void run(std::size_t threads) {
        if (total() == 0)
            return;
        std::size_t const rows = queries_.rows();
        std::size_t const workers = rows < rows_searched_at_once ? 0 : std::min(threads, rows);
        start(workers, [this](std::size_t) { search_rows_(); });
    }

  protected:
    SEXP conclude() override {
        restore_expansion_();
        if (failure_.message)
            cpp11::stop("Search failed: %s", failure_.message);
        R_xlen_t const rows = static_cast<R_xlen_t>(answers_.size());
        cpp11::writable::list ids(rows);
        cpp11::writable::list distances(rows);
        for (R_xlen_t row = 0; row != rows; ++row) {
            within_t const& within = answers_[static_cast<std::size_t>(row)];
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
    void undo() noexcept override { restore_expansion_(); }

  private:
    void search_rows_() noexcept {
        std::vector<double> query(queries_.columns());
        std::size_t room = 64;
        while (!stopping()) {
            std::size_t const row = next_row_.fetch_add(1, std::memory_order_relaxed);
            if (row >= queries_.rows())
                return;
            queries_.read(row, query.data());
            quorvex_error_t error = nullptr;
            try {
                error = search_one_(wrapper_.index, query.data(), radius_, exact_, answers_[row], room);
            } catch (...) {
                error = "Out of memory!";
            }
            if (error) {
                failure_.note(error);
                end_early();
                return;
            }
            advance();
        }
    }

    void restore_expansion_() noexcept {
        if (expansion_changed_)
            quorvex_change_expansion_search(wrapper_.index, wrapper_.expansion_search, nullptr);
        expansion_changed_ = false;
    }

    matrix_rows_t const queries_;
    float const radius_;
    bool const exact_;
    bool expansion_changed_;
    std::vector<within_t> answers_;
    std::atomic<std::size_t> next_row_{0};
    first_failure_t failure_;
};

} // namespace

SEXP cpp_index_search_radius_start(SEXP index, SEXP query_rows, double radius, bool exact, int expansion,
                                   int threads) {
    IndexWrapper& wrapper = usable_wrapper(index);
    matrix_rows_t const queries(query_rows);
    std::size_t const dimension = static_cast<std::size_t>(wrapper.dimension);
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match index dimension (%zu)", queries.columns(), dimension);

    bool const changes_expansion = expansion > 0 && queries.rows() != 0;
    auto job = std::make_unique<radius_job_t>(wrapper, queries, static_cast<float>(radius), exact, changes_expansion);
    radius_job_t& started = *job;
    SEXP held = PROTECT(cpp11::safe[Rf_allocVector](VECSXP, 2));
    SET_VECTOR_ELT(held, 0, index);
    SET_VECTOR_ELT(held, 1, query_rows);
    SEXP pointer = PROTECT(wrap_job(std::move(job), held));
    if (changes_expansion)
        quorvex_change_expansion_search(wrapper.index, static_cast<std::size_t>(expansion), nullptr);
    started.run(static_cast<std::size_t>(threads));
    UNPROTECT(2);
    return pointer;
}
