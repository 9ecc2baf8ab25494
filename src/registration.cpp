// The routines R calls, their argument conversions and their registration.
// Every failure inside becomes an R error without a call, after the native
// objects of the call have been released.

#include <cpp11/declarations.hpp>
#include <R_ext/Visibility.h>

#include "r_package/batch_addition.hpp"
#include "r_package/claim_handover.hpp"
#include "r_package/distance_kernels.hpp"
#include "r_package/exact_job.hpp"
#include "r_package/id_listing.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/index_wrapper.hpp"
#include "r_package/native_job.hpp"

// The directory is converted before the dimension, so when both arguments are bad the error is
// about the directory. The C++ routine takes them in the opposite order from the R call.
extern "C" SEXP _davururorir_cpp_index_new(SEXP dimension, SEXP directory) {
    // BEGIN_CPP11 opens a try block and END_CPP11 catches what leaves it, raising the R error only
    // once the locals in between are destroyed. An object with a destructor therefore has to be
    // declared between the two, because R's jump would skip it anywhere else.
    BEGIN_CPP11
    std::string const path = cpp11::as_cpp<cpp11::decay_t<std::string>>(directory);
    int const count = cpp11::as_cpp<cpp11::decay_t<int>>(dimension);
    return cpp_index_new(count, path);
    END_CPP11
}

// The vector is wrapped and not converted: cpp11::doubles accepts only a double vector, so integer
// input raises an error. The id is more lenient, since as_cpp<int> also takes a single double
// without a fraction: 3.0 becomes 3, while 3.5 is refused.
extern "C" SEXP _davururorir_cpp_index_add(SEXP index, SEXP id, SEXP vector) {
    BEGIN_CPP11
    cpp11::doubles const values(vector);
    int const key = cpp11::as_cpp<cpp11::decay_t<int>>(id);
    cpp_index_add(index, key, values);
    // .Call needs an R object back from each routine, so one without a result returns NULL.
    return R_NilValue;
    END_CPP11
}

// Only `k` is converted here. The handle and the query go on as plain R objects, so any check of
// them is up to cpp_index_search.
extern "C" SEXP _davururorir_cpp_index_search(SEXP index, SEXP query, SEXP k) {
    BEGIN_CPP11
    int const wanted = cpp11::as_cpp<cpp11::decay_t<int>>(k);
    return cpp11::as_sexp(cpp_index_search(index, query, wanted));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_size(SEXP index) {
    // as_sexp builds the R object inside the guarded block, so a failure to allocate it also
    // unwinds through END_CPP11.
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_index_size(index));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_distance_kernels(SEXP set) {
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_distance_kernels(set));
    END_CPP11
}

// The routines of the R functions beyond the four above. Their arguments
// arrive validated and converted by the R code; the conversions here only
// guard against a direct call.

namespace {

// Throws when `value` isn't a single value of a fitting type, so it may be called only between
// BEGIN_CPP11 and END_CPP11. Callers put several of these calls into one argument list, whose
// order of evaluation C++ leaves open; with two bad arguments, either error may be the one that R
// shows.
template <typename value_at> value_at as_(SEXP value) { return cpp11::as_cpp<cpp11::decay_t<value_at>>(value); }

/// Where a closed index handle points: any address but null, which a handle
/// restored by readRDS has.
char closed_marker_ = 0;

} // namespace

// Metric and scalar kind arrive as integer codes. The conversion only makes sure that each is a
// single whole number, not that it names a known kind.
extern "C" SEXP _davururorir_cpp_index_open(SEXP directory, SEXP dimension, SEXP metric, SEXP scalar,
                                            SEXP connectivity, SEXP expansion_add, SEXP expansion_search,
                                            SEXP multi, SEXP autosave) {
    BEGIN_CPP11
    return cpp_index_open(as_<std::string>(directory), as_<int>(dimension), as_<int>(metric), as_<int>(scalar),
                          as_<int>(connectivity), as_<int>(expansion_add), as_<int>(expansion_search),
                          as_<bool>(multi), as_<bool>(autosave));
    END_CPP11
}

// `prepare` is handed on as the R object it is, while both strings are copied into native ones
// that live until the call returns.
extern "C" SEXP _davururorir_cpp_index_save(SEXP index, SEXP directory, SEXP metric_name, SEXP prepare) {
    BEGIN_CPP11
    cpp_index_save(index, as_<std::string>(directory), as_<std::string>(metric_name), prepare);
    return R_NilValue;
    END_CPP11
}

// Unlike opening, a view is given no dimension, metric or scalar kind, only the expansion for its
// searches.
extern "C" SEXP _davururorir_cpp_index_view(SEXP directory, SEXP expansion_search) {
    BEGIN_CPP11
    return cpp_index_view(as_<std::string>(directory), as_<int>(expansion_search));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_release_claim(SEXP index) {
    BEGIN_CPP11
    cpp_index_release_claim(index);
    return R_NilValue;
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_reclaim(SEXP index) {
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_index_reclaim(index));
    END_CPP11
}

// If closing raises an error, the return is not reached and the caller gets no closed handle in
// place of its own.
extern "C" SEXP _davururorir_cpp_index_close(SEXP index) {
    BEGIN_CPP11
    cpp_index_close(index);
    // Only the address of the marker counts, not its content. The new pointer has no finalizer, so
    // collecting it frees nothing, and the marker is static, so the address stays valid as long as
    // the library is loaded. R_MakeExternalPtr allocates and may fail with an R jump; cpp11::safe
    // turns that into an exception that unwinds normally.
    return cpp11::safe[R_MakeExternalPtr](&closed_marker_, R_NilValue, R_NilValue);
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_info(SEXP index) {
    BEGIN_CPP11
    return cpp_index_info(index);
    END_CPP11
}

// NULL for `traversal` or `rerank_depth` leaves that setting alone, so passing NULL for both only
// reads. The list returned holds the settings from before the call, which lets a caller put them
// back later.
extern "C" SEXP _davururorir_cpp_index_traversal(SEXP index, SEXP traversal, SEXP rerank_depth) {
    BEGIN_CPP11
    return cpp_index_traversal(index, traversal, rerank_depth);
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_compact_start(SEXP index, SEXP threads) {
    BEGIN_CPP11
    return cpp_index_compact_start(index, as_<int>(threads));
    END_CPP11
}

// What comes back is the job, not the report: the engine's walk runs on its own thread. The R code
// polls with the wait routine and then gets the report from finish, or gives up through abort.
extern "C" SEXP _davururorir_cpp_index_verify_start(SEXP index) {
    BEGIN_CPP11
    return cpp_index_verify_start(index);
    END_CPP11
}

// cpp11::integers wraps the R vector without converting it and raises an error for any other type.
// A double vector such as c(1, 2) is refused here, although as_<int> would take a single 1.0.
extern "C" SEXP _davururorir_cpp_index_contains(SEXP index, SEXP ids) {
    BEGIN_CPP11
    return cpp_index_contains(index, cpp11::integers(ids));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_get(SEXP index, SEXP ids) {
    BEGIN_CPP11
    return cpp_index_get(index, cpp11::integers(ids));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_remove(SEXP index, SEXP ids) {
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_index_remove(index, cpp11::integers(ids)));
    END_CPP11
}

// Only the types of `from` and `to` are checked here; how the two match up is left to
// cpp_index_rename.
extern "C" SEXP _davururorir_cpp_index_rename(SEXP index, SEXP from, SEXP to) {
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_index_rename(index, cpp11::integers(from), cpp11::integers(to)));
    END_CPP11
}

// `exclude` has to be an integer vector even when nothing is excluded: integer(0) passes, while
// NULL raises a type error.
extern "C" SEXP _davururorir_cpp_index_search_start(SEXP index, SEXP queries, SEXP k, SEXP expansion, SEXP threads,
                                                    SEXP exclude) {
    BEGIN_CPP11
    return cpp_index_search_start(index, queries, as_<int>(k), as_<int>(expansion),
                                  as_<int>(threads), cpp11::integers(exclude));
    END_CPP11
}

// A pending user interrupt is taken here, before any native object exists,
// so that R's jump passes no native frame; the R caller's exit handler then
// aborts the job.
extern "C" SEXP _davururorir_cpp_job_wait(SEXP job, SEXP milliseconds) {
    // One check is made per poll, so the length of a poll bounds how late Ctrl-C is noticed: with
    // 100 milliseconds, about a tenth of a second plus whatever the R code does between polls.
    R_CheckUserInterrupt();
    BEGIN_CPP11
    return cpp_job_wait(job, as_<int>(milliseconds));
    END_CPP11
}

// A failure inside the workers shows up here as an R error, not in the wait routine, which merely
// reports that the steps are over.
extern "C" SEXP _davururorir_cpp_job_finish(SEXP job) {
    BEGIN_CPP11
    return cpp_job_finish(job);
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_job_abort(SEXP job) {
    BEGIN_CPP11
    cpp_job_abort(job);
    return R_NilValue;
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_metadata(SEXP path) {
    BEGIN_CPP11
    return cpp_index_metadata(as_<std::string>(path));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_file_kind(SEXP path) {
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_file_kind(as_<std::string>(path)));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_add_batch(SEXP index, SEXP ids, SEXP vectors, SEXP threads) {
    BEGIN_CPP11
    return cpp_index_add_batch(index, cpp11::integers(ids), vectors, as_<int>(threads));
    END_CPP11
}

// `k` and `radius` are both converted on each call, whatever `within` holds, so the caller has to
// supply a single number for each. Metric and scalar kind are arguments because there is no index
// to take them from.
extern "C" SEXP _davururorir_cpp_exact_search(SEXP dataset, SEXP queries, SEXP k, SEXP within, SEXP radius,
                                              SEXP metric, SEXP scalar, SEXP threads) {
    BEGIN_CPP11
    return cpp_exact_search(dataset, queries, as_<int>(k), as_<bool>(within), as_<double>(radius), as_<int>(metric),
                            as_<int>(scalar), as_<int>(threads));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_ids(SEXP index) {
    BEGIN_CPP11
    return cpp_index_ids(index);
    END_CPP11
}

// Takes no metric or scalar kind, unlike the search over a plain dataset, because the stored
// vectors are measured in the index's own metric.
extern "C" SEXP _davururorir_cpp_index_exact_search(SEXP index, SEXP queries, SEXP k, SEXP within, SEXP radius,
                                                    SEXP threads) {
    BEGIN_CPP11
    return cpp_index_exact_search(index, queries, as_<int>(k), as_<bool>(within), as_<double>(radius),
                                  as_<int>(threads));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_index_search_radius_start(SEXP index, SEXP queries, SEXP radius, SEXP expansion,
                                                           SEXP threads) {
    BEGIN_CPP11
    return cpp_index_search_radius_start(index, queries, as_<double>(radius), as_<int>(expansion),
                                         as_<int>(threads));
    END_CPP11
}

// The names must be a character vector, which is wrapped and not copied; a factor is refused
// because its type is integer.
extern "C" SEXP _davururorir_cpp_id_shards(SEXP names, SEXP shards) {
    BEGIN_CPP11
    return cpp_id_shards(cpp11::strings(names), as_<int>(shards));
    END_CPP11
}

extern "C" SEXP _davururorir_cpp_hardware_threads() {
    BEGIN_CPP11
    return cpp11::as_sexp(cpp_hardware_threads());
    END_CPP11
}

namespace {

/// R keeps routines as untyped function pointers; the cast goes through
/// `void (*)()`, the type meant for that.
template <typename function_at> DL_FUNC routine_(function_at* function) {
    // The cast drops the parameter list, so the compiler can't compare a function with the
    // argument count given beside it in the table.
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(function));
}

} // namespace

extern "C" {

// The number in each row is the count of SEXP parameters, kept in step by hand: cpp_index_open
// takes nine, so its row says 9. R refuses a .Call with another count before the function runs.
// The null row marks the end of the table, so new rows go above it.
static R_CallMethodDef const call_entries[] = {
    {"_davururorir_cpp_distance_kernels", routine_(&_davururorir_cpp_distance_kernels), 1},
    {"_davururorir_cpp_index_add", routine_(&_davururorir_cpp_index_add), 3},
    {"_davururorir_cpp_index_new", routine_(&_davururorir_cpp_index_new), 2},
    {"_davururorir_cpp_index_search", routine_(&_davururorir_cpp_index_search), 3},
    {"_davururorir_cpp_index_size", routine_(&_davururorir_cpp_index_size), 1},
    {"_davururorir_cpp_exact_search", routine_(&_davururorir_cpp_exact_search), 8},
    {"_davururorir_cpp_hardware_threads", routine_(&_davururorir_cpp_hardware_threads), 0},
    {"_davururorir_cpp_id_shards", routine_(&_davururorir_cpp_id_shards), 2},
    {"_davururorir_cpp_index_add_batch", routine_(&_davururorir_cpp_index_add_batch), 4},
    {"_davururorir_cpp_index_close", routine_(&_davururorir_cpp_index_close), 1},
    {"_davururorir_cpp_index_reclaim", routine_(&_davururorir_cpp_index_reclaim), 1},
    {"_davururorir_cpp_index_release_claim", routine_(&_davururorir_cpp_index_release_claim), 1},
    {"_davururorir_cpp_index_compact_start", routine_(&_davururorir_cpp_index_compact_start), 2},
    {"_davururorir_cpp_index_contains", routine_(&_davururorir_cpp_index_contains), 2},
    {"_davururorir_cpp_index_exact_search", routine_(&_davururorir_cpp_index_exact_search), 6},
    {"_davururorir_cpp_index_get", routine_(&_davururorir_cpp_index_get), 2},
    {"_davururorir_cpp_index_ids", routine_(&_davururorir_cpp_index_ids), 1},
    {"_davururorir_cpp_index_info", routine_(&_davururorir_cpp_index_info), 1},
    {"_davururorir_cpp_index_metadata", routine_(&_davururorir_cpp_index_metadata), 1},
    {"_davururorir_cpp_index_open", routine_(&_davururorir_cpp_index_open), 9},
    {"_davururorir_cpp_index_save", routine_(&_davururorir_cpp_index_save), 4},
    {"_davururorir_cpp_index_traversal", routine_(&_davururorir_cpp_index_traversal), 3},
    {"_davururorir_cpp_index_remove", routine_(&_davururorir_cpp_index_remove), 2},
    {"_davururorir_cpp_index_rename", routine_(&_davururorir_cpp_index_rename), 3},
    {"_davururorir_cpp_index_search_radius_start", routine_(&_davururorir_cpp_index_search_radius_start), 5},
    {"_davururorir_cpp_index_search_start", routine_(&_davururorir_cpp_index_search_start), 6},
    {"_davururorir_cpp_index_verify_start", routine_(&_davururorir_cpp_index_verify_start), 1},
    {"_davururorir_cpp_index_view", routine_(&_davururorir_cpp_index_view), 2},
    {"_davururorir_cpp_file_kind", routine_(&_davururorir_cpp_file_kind), 1},
    {"_davururorir_cpp_job_abort", routine_(&_davururorir_cpp_job_abort), 1},
    {"_davururorir_cpp_job_finish", routine_(&_davururorir_cpp_job_finish), 1},
    {"_davururorir_cpp_job_wait", routine_(&_davururorir_cpp_job_wait), 2},
    {nullptr, nullptr, 0}};

// R calls this when it loads the library and finds it by name, so the part after R_init_ has to
// match the library's name. attribute_visible keeps it exported even when symbols are hidden by
// default.
attribute_visible void R_init_davururorir(DllInfo* dll) {
    // The null arguments stand for the .C, .Fortran and .External tables; only .Call routines are
    // registered.
    R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
    // Turns off the search for unregistered symbols, so a routine missing from the table can't be
    // reached by its name.
    R_useDynamicSymbols(dll, FALSE);
    // Makes .Call accept the registered symbol objects only, not names given as strings.
    R_forceSymbols(dll, TRUE);
}

} // extern "C"
