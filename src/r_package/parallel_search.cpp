/*
 * Starts a job that finds up to k nearest stored vectors for each query row, leaving out given
 * ids. The entry function checks the dimension, caps k and sorts the exclusions on R's thread,
 * then hands the job to start_row_search. Workers each write only the slices of the rows they
 * claimed in blocks allocated beforehand, so they need no lock, and answer_ turns the blocks into
 * R matrices at the end.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "r_package/index_routines.hpp"
#include "r_package/result_matrices.hpp"
#include "r_package/row_search_job.hpp"

namespace {

/// Keys that a filtered search must leave out, sorted for binary search.
int accepts_(quorvex_key_t key, void* state) {
    // Nonzero lets the key into the results. The list is shared by all workers, which only read
    // it.
    auto const& excluded = *static_cast<std::vector<quorvex_key_t> const*>(state);
    return !std::binary_search(excluded.begin(), excluded.end(), key);
}

/// The k nearest neighbours of every row, in one block of keys and one of
/// distances, `wanted` per row.
class search_job_t final : public row_search_job_t {
  public:
    // With nothing wanted the job has 0 steps and searches no row, yet the answer keeps its row
    // count.
    search_job_t(IndexWrapper& wrapper, matrix_rows_t queries, std::size_t wanted,
                 std::vector<quorvex_key_t> excluded)
        : row_search_job_t(wrapper, queries, wanted == 0 ? 0 : queries.rows()), rows_(queries.rows()),
          wanted_(wanted), excluded_(std::move(excluded)), keys_(rows_ * wanted, 0), distances_(rows_ * wanted, 0),
          found_(rows_, 0) {}

  private:
    quorvex_error_t search_row_(std::size_t row, double const* query, std::size_t&) noexcept override {
        quorvex_error_t error = nullptr;
        // Row 2 with 5 wanted owns elements 10 to 14.
        quorvex_key_t* row_keys = keys_.data() + row * wanted_;
        quorvex_distance_t* row_distances = distances_.data() + row * wanted_;
        // Without exclusions no filter is passed, which spares the callback. The count found may
        // be below wanted, and result_matrices marks the rest NA.
        found_[row] = quorvex_search_with_options(wrapper_.index, query, quorvex_scalar_f64_k, wanted_,
                                                  &search_options_, excluded_.empty() ? nullptr : &accepts_,
                                                  &excluded_, row_keys, row_distances, &error);
        return error;
    }

    SEXP answer_() override {
        return result_matrices(rows_, wanted_, keys_.data(), distances_.data(), found_.data());
    }

    // Must stay declared before the vectors, whose initializers use rows_.
    std::size_t rows_, wanted_;
    std::vector<quorvex_key_t> excluded_;
    std::vector<quorvex_key_t> keys_;
    std::vector<quorvex_distance_t> distances_;
    std::vector<std::size_t> found_;
};

} // namespace

SEXP cpp_index_search_start(SEXP index, SEXP query_rows, int k, int expansion, int threads,
                            cpp11::integers exclude) {
    IndexWrapper& wrapper = usable_wrapper(index);
    matrix_rows_t const queries(query_rows);
    check_query_dimension(wrapper, queries);

    // Everything the workers read is copied out of R first, but for the
    // queries' rows, which the job's pointer keeps alive.
    std::size_t const entries = quorvex_size(wrapper.index, nullptr);
    // Asking for 10 neighbours among 4 entries gives 4 columns, which also bounds the blocks'
    // size.
    std::size_t const wanted = std::min(static_cast<std::size_t>(k), entries);
    std::vector<quorvex_key_t> excluded(static_cast<std::size_t>(exclude.size()));
    for (R_xlen_t i = 0; i != exclude.size(); ++i)
        excluded[static_cast<std::size_t>(i)] = static_cast<quorvex_key_t>(static_cast<std::uint32_t>(exclude[i]));
    // accepts_ uses a binary search, which needs this order.
    std::sort(excluded.begin(), excluded.end());

    return start_row_search(std::make_unique<search_job_t>(wrapper, queries, wanted, std::move(excluded)), index,
                            query_rows, expansion, threads);
}
