/*
 * The name is copied before any switch, so the caller gets the earlier set back even when the call
 * changes it or gets NULL.
 */
#include "r_package/distance_kernels.hpp"

#include "flat_interface/quorvex.h"

std::string cpp_distance_kernels(SEXP set) {
    std::string const previous = quorvex_kernels(nullptr);
    if (set == R_NilValue)
        return previous;
    std::string const name = cpp11::as_cpp<cpp11::decay_t<std::string>>(set);
    quorvex_error_t error = nullptr;
    quorvex_change_kernels(name.c_str(), &error);
    if (error)
        cpp11::stop("`set` (\"%s\") can't be used: %s", name.c_str(), error);
    return previous;
}
