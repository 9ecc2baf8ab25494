#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <cpp11.hpp>

#include "flat_interface/quorvex.h"
#include "r_package/native_job.hpp"

/// One brute-force search in progress, k nearest or within a radius, of every
/// query row: against the rows of a data set or against an index's stored
/// vectors, through the engine's blocked exact search. A native worker runs
/// the flat call over blocks of queries, counting the queries done, so that
/// the job stops between blocks when it is aborted and its progress can be
/// drawn; a radius search keeps only the vectors within the radius.
class exact_job_t : public native_job_t {
  public:
    /// `rows` queries; `wanted` neighbours each, or, when `within` is set,
    /// every vector within `radius`. `one_based` makes the keys (positions in
    /// a data set) 1-based row numbers.
    exact_job_t(IndexWrapper* wrapper, std::size_t rows, std::size_t wanted, bool within, float radius,
                std::size_t threads, bool one_based)
        : native_job_t(wrapper, rows), rows_(rows), wanted_(wanted), within_(within), radius_(radius),
          threads_(threads), one_based_(one_based) {}

    /// Starts the worker.
    void run();

  protected:
    /// Searches queries [first, first + count) on `threads` threads: the k
    /// nearest into `keys` and `distances` (`wanted` cells a query, query
    /// after query), or, for a radius, every vector within it into the
    /// library's arrays, with `starts` (count + 1 cells) marking each
    /// query's. Returns the failure's static message, or null.
    virtual quorvex_error_t search_block_(std::size_t first, std::size_t count, std::size_t threads,
                                          quorvex_key_t* keys, quorvex_distance_t* distances, std::size_t* starts,
                                          quorvex_key_t** found_keys, quorvex_distance_t** found_distances) = 0;

    std::size_t const rows_, wanted_;
    bool const within_;
    float const radius_;

  private:
    SEXP conclude() override;
    void search_() noexcept;
    /// Appends the hits of one block of a radius search.
    void keep_hits_(std::size_t count, std::size_t const* starts, quorvex_key_t const* keys,
                    quorvex_distance_t const* distances);

    std::size_t const threads_;
    bool const one_based_;
    /// The k nearest: `wanted_` cells per query.
    std::vector<quorvex_key_t> keys_;
    std::vector<quorvex_distance_t> distances_;
    /// Within a radius: query j's hits are [hit_starts_[j], hit_starts_[j + 1]).
    std::vector<std::size_t> hit_starts_;
    /// The flat search's failure, a static text; read after the join.
    quorvex_error_t failure_ = nullptr;
};

/// Starts the brute-force search of the neighbours of each query row among
/// the dataset rows, both converted to `scalar` first: the `k` nearest, or
/// every row within `radius` when `within`. The job's result is the lists
/// "ids" (1-based rows) and "distances": n by min(k, rows) matrices, or, for
/// a radius, one vector per query, nearest first and the lower row first
/// among equal distances.
SEXP cpp_exact_search(SEXP dataset, SEXP queries, int k, bool within, double radius, int metric, int scalar,
                      int threads);

/// Starts the same search over the vectors the index stores, as it stores
/// them and in its metric, so that they are the neighbours a perfect graph
/// search would find, with the same distances to the bit: the keys are the
/// ids that own them (an id of several vectors once for each of them), and
/// a radius search orders equal distances by id.
SEXP cpp_index_exact_search(SEXP index, SEXP queries, int k, bool within, double radius, int threads);
