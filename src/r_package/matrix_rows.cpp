/*
 * Gives one view over rows held either as an R double matrix or as a named list of compressed
 * sparse rows. The constructor picks the form and checks the sparse one in full. It keeps pointers
 * into R's vectors, not copies, so the R object must stay alive as long as the view.
 */
#include "r_package/matrix_rows.hpp"

#include <cstring>

namespace {

SEXP element_(SEXP list, char const* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i != Rf_xlength(list); ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    cpp11::stop("Sparse rows lack `%s`", name);
}

} // namespace

matrix_rows_t::matrix_rows_t(SEXP matrix) {
    if (TYPEOF(matrix) == REALSXP && Rf_isMatrix(matrix)) {
        dense_ = REAL(matrix);
        rows_ = static_cast<std::size_t>(Rf_nrows(matrix));
        columns_ = static_cast<std::size_t>(Rf_ncols(matrix));
        return;
    }
    if (TYPEOF(matrix) != VECSXP || Rf_isNull(Rf_getAttrib(matrix, R_NamesSymbol)))
        cpp11::stop("Expected a double matrix or sparse rows");
    SEXP starts = element_(matrix, "p");
    SEXP columns = element_(matrix, "i");
    SEXP values = element_(matrix, "x");
    SEXP dim = element_(matrix, "dim");
    if (TYPEOF(starts) != INTSXP || TYPEOF(columns) != INTSXP || TYPEOF(values) != REALSXP ||
        TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || Rf_xlength(columns) != Rf_xlength(values))
        cpp11::stop("Malformed sparse rows");
    rows_ = static_cast<std::size_t>(INTEGER(dim)[0]);
    columns_ = static_cast<std::size_t>(INTEGER(dim)[1]);
    // Row r owns entries starts_[r] up to but not including starts_[r + 1], hence one offset more
    // than rows: 0, 2, 2, 3 describes three rows, the second of them empty.
    if (static_cast<std::size_t>(Rf_xlength(starts)) != rows_ + 1)
        cpp11::stop("Malformed sparse rows");
    starts_ = INTEGER(starts);
    columns_of_ = INTEGER(columns);
    values_ = REAL(values);
    // Every later read trusts these bounds.
    R_xlen_t const entries = Rf_xlength(values);
    if (starts_[0] != 0 || starts_[rows_] != entries)
        cpp11::stop("Malformed sparse rows");
    // With the two ends fixed above, offsets that never decrease must all lie between 0 and
    // `entries`.
    for (std::size_t row = 0; row != rows_; ++row)
        if (starts_[row + 1] < starts_[row])
            cpp11::stop("Malformed sparse rows");
    for (R_xlen_t k = 0; k != entries; ++k)
        if (columns_of_[k] < 0 || static_cast<std::size_t>(columns_of_[k]) >= columns_)
            cpp11::stop("Malformed sparse rows");
}
