#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "r_package/first_failure.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/matrix_rows.hpp"
#include "r_package/result_matrices.hpp"
#include "r_package/worker_job.hpp"

namespace {

/// Keys that a filtered search must leave out, sorted for binary search.
int accepts_(quorvex_key_t key, void* state) {
    auto const& excluded = *static_cast<std::vector<quorvex_key_t> const*>(state);
    return !std::binary_search(excluded.begin(), excluded.end(), key);
}

/// Fewer queries than this are answered on R's thread at once: they take
/// too little time to need interrupting, and threads would only slow them.
std::size_t const rows_searched_at_once = 32;

/// The searches of every row of a query matrix; each worker claims the next
/// row until none is left, so a row's answer is the same whatever the thread
/// count. A search changes nothing, so an abort only restores the handle's
/// search breadth.
class search_job_t final : public worker_job_t {
  public:
    search_job_t(IndexWrapper& wrapper, matrix_rows_t queries, std::size_t wanted,
                 std::vector<quorvex_key_t> excluded, bool expansion_changed)
        : worker_job_t(wrapper, wanted == 0 ? 0 : queries.rows()), queries_(queries), rows_(queries.rows()),
          wanted_(wanted),
          dimension_(static_cast<std::size_t>(wrapper.dimension)), excluded_(std::move(excluded)),
          expansion_changed_(expansion_changed), keys_(rows_ * wanted, 0), distances_(rows_ * wanted, 0),
          found_(rows_, 0) {}

    void run(std::size_t threads) {
        if (total() == 0)
            return;
        std::size_t const workers = rows_ < rows_searched_at_once ? 0 : std::min(threads, rows_);
        start(workers, [this](std::size_t) { search_rows_(); });
    }

  protected:
    SEXP conclude() override {
        restore_expansion_();
        if (failure_.message)
            cpp11::stop("Search failed: %s", failure_.message);
        return result_matrices(rows_, wanted_, keys_.data(), distances_.data(), found_.data());
    }
    void undo() noexcept override { restore_expansion_(); }

  private:
    void search_rows_() noexcept {
        std::vector<double> query(dimension_);
        while (!stopping()) {
            std::size_t const row = next_row_.fetch_add(1, std::memory_order_relaxed);
            if (row >= rows_)
                return;
            queries_.read(row, query.data());
            quorvex_error_t error = nullptr;
            quorvex_key_t* row_keys = keys_.data() + row * wanted_;
            quorvex_distance_t* row_distances = distances_.data() + row * wanted_;
            found_[row] = excluded_.empty()
                              ? quorvex_search(wrapper_.index, query.data(), quorvex_scalar_f64_k, wanted_, row_keys,
                                               row_distances, &error)
                              : quorvex_filtered_search(wrapper_.index, query.data(), quorvex_scalar_f64_k, wanted_,
                                                        &accepts_, &excluded_, row_keys, row_distances, &error);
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
    std::size_t rows_, wanted_, dimension_;
    std::vector<quorvex_key_t> excluded_;
    bool expansion_changed_;
    std::vector<quorvex_key_t> keys_;
    std::vector<quorvex_distance_t> distances_;
    std::vector<std::size_t> found_;
    std::atomic<std::size_t> next_row_{0};
    first_failure_t failure_;
};

} // namespace

SEXP cpp_index_search_start(SEXP index, SEXP query_rows, int k, int expansion, int threads,
                            cpp11::integers exclude) {
    IndexWrapper& wrapper = usable_wrapper(index);
    matrix_rows_t const queries(query_rows);
    std::size_t const rows = queries.rows();
    std::size_t const dimension = static_cast<std::size_t>(wrapper.dimension);
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match index dimension (%zu)", queries.columns(), dimension);

    // Everything the workers read is copied out of R first, but for the
    // queries' rows, which the job's pointer keeps alive.
    std::size_t const entries = quorvex_size(wrapper.index, nullptr);
    std::size_t const wanted = std::min(static_cast<std::size_t>(k), entries);
    std::vector<quorvex_key_t> excluded(static_cast<std::size_t>(exclude.size()));
    for (R_xlen_t i = 0; i != exclude.size(); ++i)
        excluded[static_cast<std::size_t>(i)] = static_cast<quorvex_key_t>(static_cast<std::uint32_t>(exclude[i]));
    std::sort(excluded.begin(), excluded.end());

    bool const searched = wanted != 0 && rows != 0;
    auto job = std::make_unique<search_job_t>(wrapper, queries, wanted, std::move(excluded),
                                              expansion > 0 && searched);
    search_job_t& started = *job;
    SEXP held = PROTECT(cpp11::safe[Rf_allocVector](VECSXP, 2));
    SET_VECTOR_ELT(held, 0, index);
    SET_VECTOR_ELT(held, 1, query_rows);
    SEXP pointer = PROTECT(wrap_job(std::move(job), held));
    if (expansion > 0 && searched)
        quorvex_change_expansion_search(wrapper.index, static_cast<std::size_t>(expansion), nullptr);
    started.run(static_cast<std::size_t>(threads));
    UNPROTECT(2);
    return pointer;
}
