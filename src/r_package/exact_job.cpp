/*
 * Runs brute-force searches block by block on a native thread and turns what they find into R
 * lists. The two entry points check dimensions, build a job for either a data set or an index, and
 * pass it to wrap_and_run(). run() sizes the result buffers and starts the worker, whose search_()
 * loop calls the job's own search_block_() for each block; conclude() then builds the R result.
 * Worker and conclude() share the key, distance, start and failure members without a lock, so
 * conclude() must come after the worker has ended.
 */
#include "r_package/exact_job.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "r_package/index_routines.hpp"
#include "r_package/matrix_rows.hpp"
#include "r_package/result_matrices.hpp"
#include "r_package/scalar_conversion.hpp"

namespace {

using clock_t_ = std::chrono::steady_clock;

/// A block of queries aims at this much time, so that a stop waits at most
/// about this long, while the blocks stay long enough that each thread's
/// share amortises the packing of the dataset.
constexpr double block_seconds = 0.5;
/// Queries per thread in the first block, before any time is measured.
constexpr std::size_t first_block_per_thread = 64;

/// Releases the arrays a radius search handed out.
struct hit_buffers_t {
    // Both start null because the destructor also runs when a block fails before the search
    // assigns them.
    quorvex_key_t* keys = nullptr;
    quorvex_distance_t* distances = nullptr;
    ~hit_buffers_t() {
        quorvex_free_buffer(keys, nullptr);
        quorvex_free_buffer(distances, nullptr);
    }
};

/// The search of a data set's rows, converted into the kind searched.
class dataset_job_t final : public exact_job_t {
  public:
    // No wrapper is passed, since no index takes part, and the keys are positions in the data set,
    // so they are made 1-based at the end.
    dataset_job_t(std::size_t count, std::size_t rows, std::size_t wanted, bool within, float radius,
                  std::size_t threads, quorvex_scalar_kind_t kind, std::size_t dimension, quorvex_metric_kind_t metric)
        : exact_job_t(nullptr, rows, wanted, within, radius, threads, true), count_(count), kind_(kind),
          dimension_(dimension), metric_(metric), bytes_(vector_bytes(kind, dimension)) {}

    // Public so that cpp_exact_search() can fill them once the job exists. Both must be complete
    // before the worker starts, which only computes offsets into them.
    std::vector<std::uint8_t> vectors, queries;

  private:
    quorvex_error_t search_block_(std::size_t first, std::size_t count, std::size_t threads, quorvex_key_t* keys,
                                  quorvex_distance_t* distances, std::size_t* starts, quorvex_key_t** found_keys,
                                  quorvex_distance_t** found_distances) override {
        quorvex_error_t error = nullptr;
        // Queries lie packed without gaps: with 16 bytes a vector, a block whose first query is
        // 128 begins at byte 2048.
        std::uint8_t const* const block = queries.data() + first * bytes_;
        // Strides are in bytes. For the k nearest, each query owns wanted_ consecutive cells in
        // both result arrays, so the stride is wanted_ times the cell size.
        if (within_)
            quorvex_exact_search_radius(vectors.data(), count_, bytes_, block, count, bytes_, kind_, dimension_,
                                        metric_, radius_, threads, starts, found_keys, found_distances, &error);
        else
            quorvex_exact_search(vectors.data(), count_, bytes_, block, count, bytes_, kind_, dimension_, metric_,
                                 wanted_, threads, keys, wanted_ * sizeof(quorvex_key_t), distances,
                                 wanted_ * sizeof(quorvex_distance_t), &error);
        return error;
    }

    std::size_t const count_;
    quorvex_scalar_kind_t const kind_;
    std::size_t const dimension_;
    quorvex_metric_kind_t const metric_;
    std::size_t const bytes_;
};

/// The search of an index's stored vectors; the query rows are read as
/// doubles a block at a time, and the index converts them as it converts
/// every query.
class stored_job_t final : public exact_job_t {
  public:
    // The keys found are ids the index already holds, so they are not shifted to 1-based.
    stored_job_t(IndexWrapper& wrapper, matrix_rows_t queries, std::size_t wanted, bool within, float radius,
                 std::size_t threads)
        : exact_job_t(&wrapper, queries.rows(), wanted, within, radius, threads, false), queries_(queries) {}

  private:
    quorvex_error_t search_block_(std::size_t first, std::size_t count, std::size_t threads, quorvex_key_t* keys,
                                  quorvex_distance_t* distances, std::size_t* starts, quorvex_key_t** found_keys,
                                  quorvex_distance_t** found_distances) override {
        std::size_t const columns = queries_.columns();
        try {
            // The buffer is a member, so later blocks reuse its memory. Running out must become an
            // error text here: the caller, search_(), is noexcept, and an escaping exception would
            // end the process.
            block_.resize(count * columns);
        } catch (...) {
            return "Out of memory!";
        }
        // Rows are laid side by side: with 3 columns, the second row of the block fills cells 3 to
        // 5.
        for (std::size_t i = 0; i != count; ++i)
            queries_.read(first + i, block_.data() + i * columns);
        quorvex_error_t error = nullptr;
        std::size_t const stride = columns * sizeof(double);
        if (within_)
            quorvex_exact_search_radius_stored(index_->index, block_.data(), count, stride, quorvex_scalar_f64_k,
                                               radius_, threads, starts, found_keys, found_distances, &error);
        else
            quorvex_exact_search_stored(index_->index, block_.data(), count, stride, quorvex_scalar_f64_k, wanted_,
                                        threads, keys, wanted_ * sizeof(quorvex_key_t), distances,
                                        wanted_ * sizeof(quorvex_distance_t), &error);
        return error;
    }

    matrix_rows_t const queries_;
    std::vector<double> block_;
};

} // namespace

void exact_job_t::run() {
    try {
        // The k nearest have a known size, so all their cells are allocated here, where a failure
        // can still be raised as an R error. Hits within a radius grow block by block; their
        // starts begin with a single 0, which keep_hits_() needs to find at the back.
        if (within_)
            hit_starts_.assign(1, 0);
        else {
            keys_.assign(rows_ * wanted_, 0);
            distances_.assign(rows_ * wanted_, 0);
        }
    } catch (...) {
        cpp11::stop("Exact search failed: Out of memory!");
    }
    // Nothing to measure: every query is done, with no neighbours.
    if (rows_ == 0 || (!within_ && wanted_ == 0)) {
        // No worker will run to count queries, so the progress is set to its end here.
        reach(rows_);
        if (within_)
            hit_starts_.assign(rows_ + 1, 0);
        return;
    }
    try {
        start(1, [this](std::size_t) { search_(); });
    } catch (...) {
        cpp11::stop("Failed to start the thread of the exact search");
    }
}

void exact_job_t::search_() noexcept {
    // With 4 threads the first block is 256 queries; the lower bound of 1 keeps the loop moving
    // even for a thread count of 0.
    std::size_t block = std::max<std::size_t>(1, threads_ * first_block_per_thread);
    std::vector<std::size_t> starts;
    // The stop request is looked at only between blocks, and a stop leaves the results partly
    // filled.
    for (std::size_t first = 0; first < rows_ && !stopping();) {
        std::size_t const taken = std::min(block, rows_ - first);
        auto const began = clock_t_::now();
        quorvex_error_t error = nullptr;
        if (within_) {
            try {
                starts.resize(taken + 1);
            } catch (...) {
                error = "Out of memory!";
            }
            // Declared inside the loop, so the arrays of each block are freed at the end of its
            // pass, after keep_hits_() has copied them.
            hit_buffers_t found;
            if (!error)
                error = search_block_(first, taken, threads_, nullptr, nullptr, starts.data(), &found.keys,
                                      &found.distances);
            if (!error) {
                try {
                    keep_hits_(taken, starts.data(), found.keys, found.distances);
                } catch (...) {
                    error = "Out of memory!";
                }
            }
        } else {
            // The block writes straight into its final place: with 10 wanted and first at 256, its
            // cells begin at 2560.
            error = search_block_(first, taken, threads_, keys_.data() + first * wanted_,
                                  distances_.data() + first * wanted_, nullptr, nullptr, nullptr);
        }
        if (error) {
            // The text is stored before the job is told to end, so that conclude() finds it. The
            // failed block is not counted as progress.
            failure_ = error;
            end_early();
            return;
        }
        first += taken;
        advance(taken);
        double const seconds = std::chrono::duration<double>(clock_t_::now() - began).count();
        // The next block takes about block_seconds at the rate just measured,
        // growing at most eightfold at a time.
        double const scaled = seconds > 0 ? double(taken) * block_seconds / seconds : double(taken) * 8;
        // If 256 queries took 0.1 s, the next block is 1280; if they took 0.01 s, the rate asks
        // for 12800 and the cap gives 2048. Applying the cap before the cast also keeps a huge
        // rate from overflowing the integer.
        block = std::max<std::size_t>(1, static_cast<std::size_t>(std::min(scaled, double(taken) * 8)));
    }
}

void exact_job_t::keep_hits_(std::size_t count, std::size_t const* starts, quorvex_key_t const* keys,
                             quorvex_distance_t const* distances) {
    // The last start of a block is its total number of hits, hence the length of both arrays.
    keys_.insert(keys_.end(), keys, keys + starts[count]);
    distances_.insert(distances_.end(), distances, distances + starts[count]);
    // Block starts count from 0 and are shifted by the hits kept so far: with {0, 3} kept, a
    // block's {0, 2, 5} appends 5 and 8. Its leading 0 is skipped, being the 3 already there.
    std::size_t const before = hit_starts_.back();
    for (std::size_t j = 1; j <= count; ++j)
        hit_starts_.push_back(before + starts[j]);
}

SEXP exact_job_t::conclude() {
    if (failure_)
        cpp11::stop("Exact search failed: %s", failure_);
    // The shift is made in place, so a job can be concluded only once; position 0 becomes row 1.
    if (one_based_)
        for (quorvex_key_t& key : keys_)
            ++key;
    if (!within_)
        return result_matrices(rows_, wanted_, keys_.data(), distances_.data());
    R_xlen_t const rows = static_cast<R_xlen_t>(rows_);
    cpp11::writable::list ids(rows);
    cpp11::writable::list distances(rows);
    for (std::size_t row = 0; row != rows_; ++row) {
        // A query without hits has equal starts and gets two empty vectors, so the lists keep one
        // element per query.
        std::size_t const begin = hit_starts_[row];
        R_xlen_t const within = static_cast<R_xlen_t>(hit_starts_[row + 1] - begin);
        cpp11::writable::integers row_ids(within);
        cpp11::writable::doubles row_distances(within);
        for (R_xlen_t i = 0; i != within; ++i) {
            std::size_t const at = begin + static_cast<std::size_t>(i);
            // R integers have 32 bits; keys up to 2147483647 come through unchanged.
            row_ids[i] = static_cast<int>(static_cast<std::uint32_t>(keys_[at]));
            row_distances[i] = static_cast<double>(distances_[at]);
        }
        ids[static_cast<R_xlen_t>(row)] = row_ids;
        distances[static_cast<R_xlen_t>(row)] = row_distances;
    }
    using cpp11::literals::operator""_nm;
    return cpp11::writable::list({"ids"_nm = ids, "distances"_nm = distances});
}

SEXP cpp_exact_search(SEXP dataset_rows, SEXP query_rows, int k, bool within, double radius, int metric, int scalar,
                      int threads) {
    matrix_rows_t const dataset(dataset_rows);
    matrix_rows_t const queries(query_rows);
    std::size_t const count = dataset.rows();
    std::size_t const dimension = dataset.columns();
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match dataset dimension (%zu)", queries.columns(), dimension);
    auto const kind = static_cast<quorvex_scalar_kind_t>(scalar);
    std::size_t const workers = static_cast<std::size_t>(threads);
    // Asking for 10 neighbours among 4 rows gives 4 columns, so that no result cell is left
    // without a neighbour.
    auto job = std::make_unique<dataset_job_t>(count, queries.rows(), std::min(static_cast<std::size_t>(k), count),
                                               within, static_cast<float>(radius), workers, kind, dimension,
                                               static_cast<quorvex_metric_kind_t>(metric));
    // Both matrices are converted before the worker starts, into buffers the job owns, so the
    // search itself needs nothing from R.
    quorvex_error_t error = convert_rows(dataset, kind, workers, job->vectors);
    if (!error)
        error = convert_rows(queries, kind, workers, job->queries);
    if (error)
        cpp11::stop("Failed to convert the vectors: %s", error);
    return wrap_and_run(std::move(job), R_NilValue, R_NilValue);
}

SEXP cpp_index_exact_search(SEXP index, SEXP query_rows, int k, bool within, double radius, int threads) {
    IndexWrapper& wrapper = usable_wrapper(index);
    matrix_rows_t const queries(query_rows);
    std::size_t const dimension = static_cast<std::size_t>(wrapper.dimension);
    if (queries.columns() != dimension)
        cpp11::stop("Query dimension (%zu) does not match index dimension (%zu)", queries.columns(), dimension);
    std::size_t const entries = quorvex_size(wrapper.index, nullptr);
    // This job reads the query matrix and the index while it runs, so both objects are handed over
    // with it, unlike the data set search, which passes none.
    return wrap_and_run(std::make_unique<stored_job_t>(wrapper, queries, std::min(static_cast<std::size_t>(k), entries),
                                                       within, static_cast<float>(radius),
                                                       static_cast<std::size_t>(threads)),
                        index, query_rows);
}
