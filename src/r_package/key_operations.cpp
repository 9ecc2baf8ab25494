/*
 * Checks, reads, removes and renames index entries for a vector of R ids, each turned into the key
 * of the same 32 bits. Lookups get their wrapper from usable_wrapper and ask the engine id by id.
 * Changes get theirs from writable_wrapper, pass every key in one batch call, raise an R error if
 * it reports one, and reach save_or_roll_back only when an entry really changed.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "r_package/index_routines.hpp"

namespace {

// The step through uint32 prevents sign extension into a wider key: id -1 becomes 4294967295.
quorvex_key_t key_of_(int id) { return static_cast<quorvex_key_t>(static_cast<std::uint32_t>(id)); }

std::vector<quorvex_key_t> keys_of_(cpp11::integers ids) {
    std::vector<quorvex_key_t> keys(static_cast<std::size_t>(ids.size()));
    for (R_xlen_t i = 0; i != ids.size(); ++i)
        keys[static_cast<std::size_t>(i)] = key_of_(ids[i]);
    return keys;
}

/// A change by key works for every key or for none: the engine refused it
/// whole, so there is nothing to undo.
[[noreturn]] void refuse_(char const* what, int id, quorvex_error_t error) {
    std::string const message = error ? error : "Unknown error";
    cpp11::stop("Failed to %s id %d: %s; the index is as it was before the call", what, id, message.c_str());
}

} // namespace

cpp11::writable::logicals cpp_index_contains(SEXP index, cpp11::integers ids) {
    IndexWrapper& wrapper = usable_wrapper(index);
    R_xlen_t const count = ids.size();
    cpp11::writable::logicals result(count);
    for (R_xlen_t i = 0; i != count; ++i)
        result[i] = quorvex_contains(wrapper.index, key_of_(ids[i]), nullptr) ? TRUE : FALSE;
    return result;
}

cpp11::writable::doubles cpp_index_get(SEXP index, cpp11::integers ids) {
    IndexWrapper& wrapper = usable_wrapper(index);
    R_xlen_t const rows = ids.size();
    std::size_t const dimension = static_cast<std::size_t>(wrapper.dimension);
    cpp11::writable::doubles result(rows * static_cast<R_xlen_t>(dimension));
    result.attr(R_DimSymbol) = cpp11::writable::integers({static_cast<int>(rows), static_cast<int>(dimension)});
    std::vector<double> buffer(dimension);
    for (R_xlen_t row = 0; row != rows; ++row) {
        quorvex_error_t error = nullptr;
        // Asks for at most one vector, so an id that holds several still fills a single row.
        std::size_t const found =
            quorvex_get(wrapper.index, key_of_(ids[row]), 1, buffer.data(), quorvex_scalar_f64_k, &error);
        if (error)
            cpp11::stop("Failed to get id %d: %s", ids[row], error);
        // R matrices are column-major: with 3 ids, component 1 of row 2 lands at 2 + 3 * 1 = 5. An
        // id not found gives a row of NA, not an error; the buffer may still hold the previous
        // row's numbers then.
        for (std::size_t m = 0; m != dimension; ++m)
            result[row + rows * static_cast<R_xlen_t>(m)] = found ? buffer[m] : NA_REAL;
    }
    return result;
}

double cpp_index_remove(SEXP index, cpp11::integers ids) {
    IndexWrapper& wrapper = writable_wrapper(index);
    std::vector<quorvex_key_t> const keys = keys_of_(ids);
    quorvex_error_t error = nullptr;
    std::size_t const removed = quorvex_remove_batch(wrapper.index, keys.data(), keys.size(), &error);
    if (error)
        refuse_("remove", ids[0], error);
    if (removed != 0)
        save_or_roll_back(wrapper);
    return static_cast<double>(removed);
}

double cpp_index_rename(SEXP index, cpp11::integers from, cpp11::integers to) {
    IndexWrapper& wrapper = writable_wrapper(index);
    std::vector<quorvex_key_t> const sources = keys_of_(from), targets = keys_of_(to);
    // An id renamed to itself keeps its vectors where they are; they count
    // as moved, and nothing needs saving for them.
    std::size_t kept = 0;
    // Counted before the rename, since afterwards other ids may have moved onto these. `to` needs
    // at least as many ids as `from`, whose length bounds both this loop and the batch call.
    for (std::size_t i = 0; i != sources.size(); ++i)
        if (sources[i] == targets[i])
            kept += quorvex_count(wrapper.index, sources[i], nullptr);
    quorvex_error_t error = nullptr;
    std::size_t refused = 0;
    std::size_t const moved =
        quorvex_rename_batch(wrapper.index, sources.data(), targets.data(), sources.size(), &refused, &error);
    if (error)
        refuse_("rename", from[static_cast<R_xlen_t>(refused)], error);
    // With 5 to 5 holding two vectors and 7 to 8 holding one, kept is 2 and moved is 3, so the
    // index is saved.
    if (moved > kept)
        save_or_roll_back(wrapper);
    return static_cast<double>(moved);
}
