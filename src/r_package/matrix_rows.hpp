#pragma once

#include <cstddef>

#include <cpp11.hpp>

/// The rows of a matrix that R passes, read one at a time as doubles: either
/// a double matrix (column-major), or the compressed rows the R code makes of
/// a sparse matrix, a list of `p` (row starts, one more than the rows), `i`
/// (0-based columns), `x` (values) and `dim` (rows, columns). A sparse row is
/// made dense only in the reader's own buffer, so no dense copy of the whole
/// matrix is ever made. Holds addresses into the R object, which the caller
/// keeps alive; reading touches no R object, so workers may read.
class matrix_rows_t {
  public:
    /// Raises an R error for anything but the two forms.
    explicit matrix_rows_t(SEXP matrix);

    std::size_t rows() const noexcept { return rows_; }
    std::size_t columns() const noexcept { return columns_; }

    /// Writes the `columns()` components of `row` into `output`.
    void read(std::size_t row, double* output) const noexcept {
        if (dense_) {
            for (std::size_t m = 0; m != columns_; ++m)
                output[m] = dense_[row + rows_ * m];
            return;
        }
        for (std::size_t m = 0; m != columns_; ++m)
            output[m] = 0;
        for (int k = starts_[row]; k != starts_[row + 1]; ++k)
            output[static_cast<std::size_t>(columns_of_[k])] = values_[k];
    }

  private:
    double const* dense_ = nullptr;
    int const* starts_ = nullptr;
    int const* columns_of_ = nullptr;
    double const* values_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
};
