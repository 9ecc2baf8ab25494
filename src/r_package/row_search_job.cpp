/*
 * Runs a batch of row searches from launch to result. The job is first wrapped in its R pointer,
 * then run_ chooses the worker count and starts search_rows_, where workers draw row numbers from
 * one shared counter. A failing row ends the whole batch, and conclude raises the noted message
 * instead of returning the answer.
 */
#include "r_package/row_search_job.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

/// Fewer queries than this are answered on R's thread at once: they take
/// too little time to need interrupting, and threads would only slow them.
std::size_t const rows_searched_at_once = 32;

} // namespace

SEXP row_search_job_t::conclude() {
    if (failure_.message)
        cpp11::stop("Search failed: %s", failure_.message);
    return answer_();
}

void row_search_job_t::run_(int expansion, std::size_t threads) {
    if (total() == 0)
        return;
    // Set before start(), because the workers read these options without a lock.
    if (expansion > 0)
        search_options_.expansion = static_cast<std::size_t>(expansion);
    std::size_t const rows = queries_.rows();
    // 31 rows give 0 workers, so start() searches them before returning; 40 rows with 64 threads
    // give 40.
    std::size_t const workers = rows < rows_searched_at_once ? 0 : std::min(threads, rows);
    start(workers, [this](std::size_t) { search_rows_(); });
}

void row_search_job_t::search_rows_() noexcept {
    std::vector<double> query(queries_.columns());
    std::size_t hint = 0;
    while (!stopping()) {
        // Relaxed order is enough: only the uniqueness of each number matters.
        std::size_t const row = next_row_.fetch_add(1, std::memory_order_relaxed);
        if (row >= queries_.rows())
            return;
        queries_.read(row, query.data());
        if (quorvex_error_t error = search_row_(row, query.data(), hint)) {
            failure_.note(error);
            end_early();
            return;
        }
        advance();
    }
}

SEXP start_row_search(std::unique_ptr<row_search_job_t> job, SEXP index, SEXP query_rows, int expansion,
                      int threads) {
    // Taken before the move; the R pointer owns the job afterwards.
    row_search_job_t& started = *job;
    SEXP held = PROTECT(cpp11::safe[Rf_allocVector](VECSXP, 2));
    SET_VECTOR_ELT(held, 0, index);
    SET_VECTOR_ELT(held, 1, query_rows);
    SEXP pointer = PROTECT(wrap_job(std::move(job), held));
    started.run_(expansion, static_cast<std::size_t>(threads));
    UNPROTECT(2);
    return pointer;
}

void check_query_dimension(IndexWrapper const& wrapper, matrix_rows_t const& queries) {
    std::size_t const dimension = static_cast<std::size_t>(wrapper.dimension);
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match index dimension (%zu)", queries.columns(), dimension);
}
