#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <cpp11.hpp>

#include "flat_interface/quorvex.h"
#include "r_package/first_failure.hpp"
#include "r_package/matrix_rows.hpp"
#include "r_package/native_job.hpp"

/// The searches of every row of a query matrix, one per row; each worker
/// claims the next row until none is left, so a row's answer is the same
/// whatever the thread count. A search changes nothing, the index's search
/// breadth included, so an abort has nothing to undo.
class row_search_job_t : public native_job_t {
  public:
    /// `total` is the rows to search: 0 when no search is needed at all.
    row_search_job_t(IndexWrapper& wrapper, matrix_rows_t queries, std::size_t total)
        : native_job_t(&wrapper, total), wrapper_(wrapper), queries_(queries) {}

  protected:
    /// Searches `query` (row `row`) and keeps its answer; returns the
    /// failure's static message, or null. `hint` belongs to the calling
    /// worker and lasts from one of its rows to the next, starting at 0.
    virtual quorvex_error_t search_row_(std::size_t row, double const* query, std::size_t& hint) noexcept = 0;
    /// The R result once every row was searched without failure.
    virtual SEXP answer_() = 0;

    IndexWrapper& wrapper_;
    matrix_rows_t const queries_;
    /// The settings every row's search passes: the job's breadth, if given.
    quorvex_search_options_t search_options_{};

  private:
    friend SEXP start_row_search(std::unique_ptr<row_search_job_t> job, SEXP index, SEXP query_rows, int expansion,
                                 int threads);

    SEXP conclude() final;
    void undo() noexcept final {}
    void run_(int expansion, std::size_t threads);
    void search_rows_() noexcept;

    std::atomic<std::size_t> next_row_{0};
    first_failure_t failure_;
};

/// Starts `job` on the queries `query_rows` of `index`, with the search
/// breadth `expansion` when positive and up to `threads` workers, and
/// returns the job's pointer, which keeps both R objects alive.
SEXP start_row_search(std::unique_ptr<row_search_job_t> job, SEXP index, SEXP query_rows, int expansion, int threads);

/// Raises an R error when `queries` do not have the index's dimension.
void check_query_dimension(IndexWrapper const& wrapper, matrix_rows_t const& queries);
