// The routines R calls, their argument conversions and their registration.
// Every failure inside becomes an R error without a call, after the native
// objects of the call have been released.

#include <cpp11/declarations.hpp>
#include <R_ext/Visibility.h>

#include "r_package/distance_kernels.hpp"
#include "r_package/index_wrapper.hpp"

extern "C" SEXP _davururorir_cpp_index_new(SEXP dimension, SEXP directory) {
    BEGIN_CPP11
    std::string const path = cpp11::as_cpp<cpp11::decay_t<std::string>>(directory);
    int const count = cpp11::as_cpp<cpp11::decay_t<int>>(dimension);
    return cpp_index_new(count, path);
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_add(SEXP index, SEXP id, SEXP vector) {
    BEGIN_CPP11
    cpp11::doubles const values(vector);
    int const key = cpp11::as_cpp<cpp11::decay_t<int>>(id);
    cpp_index_add(index, key, values);
    return R_NilValue;
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_search(SEXP index, SEXP query, SEXP k) {
    BEGIN_CPP11
    int const wanted = cpp11::as_cpp<cpp11::decay_t<int>>(k);
    return cpp11::as_sexp(cpp_index_search(index, query, wanted));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_size(SEXP index) {
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_index_size(index));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_distance_kernels(SEXP set) {
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_distance_kernels(set));
    END_CPP11
}

namespace {

/// R keeps routines as untyped function pointers; the cast goes through
/// `void (*)()`, the type meant for that.
template <typename function_at> DL_FUNC routine_(function_at* function) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(function));
}

} // namespace

extern "C" {

static R_CallMethodDef const call_entries[] = {
    {"_davururorir_cpp_distance_kernels", routine_(&_davururorir_cpp_distance_kernels), 1},
    {"_davururorir_cpp_index_add", routine_(&_davururorir_cpp_index_add), 3},
    {"_davururorir_cpp_index_new", routine_(&_davururorir_cpp_index_new), 2},
    {"_davururorir_cpp_index_search", routine_(&_davururorir_cpp_index_search), 3},
    {"_davururorir_cpp_index_size", routine_(&_davururorir_cpp_index_size), 1},
    {nullptr, nullptr, 0}};

attribute_visible void R_init_davururorir(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}

} // extern "C"
