#include "r_package/batch_addition.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "r_package/index_routines.hpp"
#include "r_package/matrix_rows.hpp"
#include "r_package/native_job.hpp"

namespace {

class batch_job_t final : public native_job_t {
  public:
    batch_job_t(IndexWrapper& wrapper, matrix_rows_t matrix, std::vector<quorvex_key_t> keys, std::size_t threads)
        : native_job_t(&wrapper, keys.size()), matrix_(matrix), keys_(std::move(keys)), threads_(threads) {}

    void run() {
        start(1, [this](std::size_t) {
            quorvex_add_batch_read(index_->index, keys_.data(), keys_.size(), &read_row_, this,
                                   quorvex_scalar_f64_k, threads_, &report_round_, this, &failure_);
            if (failure_)
                end_early();
        });
    }

  private:
    /// Between rounds: the rows linked so far, and whether to stop. After
    /// the last round the batch waits for R to keep or drop it.
    static int report_round_(void* state, size_t added) {
        batch_job_t& job = *static_cast<batch_job_t*>(state);
        if (added >= job.keys_.size())
            return job.await_verdict() ? 0 : 1;
        job.reach(added);
        return job.stopping() ? 1 : 0;
    }

    /// One row of the matrix, as doubles, for the engine's copy of the batch.
    static void read_row_(void* state, size_t row, void* output) {
        static_cast<batch_job_t*>(state)->matrix_.read(row, static_cast<double*>(output));
    }

    SEXP conclude() override {
        if (failure_)
            cpp11::stop("Failed to add the vectors: %s; nothing of the batch was added", failure_);
        save_or_roll_back(*index_);
#if defined(__GLIBC__)
        // The batch's workers freed their scratch into malloc arenas of their
        // own, which would otherwise keep those pages from the system for
        // the rest of the process.
        ::malloc_trim(0);
#endif
        return R_NilValue;
    }

    matrix_rows_t const matrix_;
    std::vector<quorvex_key_t> const keys_;
    std::size_t const threads_;
    /// The batch's failure (static text), read after the join.
    quorvex_error_t failure_ = nullptr;
};

} // namespace

SEXP cpp_index_add_batch(SEXP index, cpp11::integers ids, SEXP vectors, int threads) {
    IndexWrapper& wrapper = writable_wrapper(index);
    matrix_rows_t const matrix(vectors);
    std::size_t const rows = matrix.rows();
    if (static_cast<std::uint64_t>(matrix.columns()) != wrapper.dimension)
        cpp11::stop("Vector length (%zu) does not match index dimension (%zu)", matrix.columns(),
                    static_cast<std::size_t>(wrapper.dimension));
    if (static_cast<std::size_t>(ids.size()) != rows)
        cpp11::stop("%d ids given for %zu vectors", static_cast<int>(ids.size()), rows);

    std::vector<quorvex_key_t> keys(rows);
    for (std::size_t row = 0; row != rows; ++row)
        keys[row] = static_cast<quorvex_key_t>(static_cast<std::uint32_t>(ids[static_cast<R_xlen_t>(row)]));
    // The batch raises the capacity and the thread counts itself.
    std::size_t const workers = std::max<std::size_t>(1, std::min(static_cast<std::size_t>(threads), rows));
    // The R objects stay alive with the job's pointer: the matrix's data is
    // read by the driver, the index pointer keeps the wrapper.
    return wrap_and_run(std::make_unique<batch_job_t>(wrapper, matrix, std::move(keys), workers), index, vectors);
}
