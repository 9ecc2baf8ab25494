/*
 * Looks up, reads, removes and renames entries by id for whole vectors of R ids. The two changing
 * routines follow one protocol: writable_wrapper, begin_change, the loop over the ids, then
 * save_or_roll_back if the index changed or forget_undo if it did not. An engine error inside the
 * loop goes to undo_and_stop_, which restores the earlier contents, so a call takes effect for all
 * its ids or for none.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "r_package/index_routines.hpp"

namespace {

// Passing through 32 unsigned bits prevents sign extension: -1 becomes key 4294967295, whatever
// the width of the key type.
quorvex_key_t key_of_(int id) { return static_cast<quorvex_key_t>(static_cast<std::uint32_t>(id)); }

/// A change by key either works for every key or is undone: the first
/// failure reloads the contents of the last save and raises its message.
[[noreturn]] void undo_and_stop_(IndexWrapper& wrapper, char const* what, int id, quorvex_error_t error) {
    // Copied before roll_back, which may replace the index the text belongs to.
    std::string const message = error ? error : "Unknown error";
    if (!roll_back(wrapper))
        cpp11::stop("Failed to %s id %d: %s; the previous contents could not be reloaded", what, id, message.c_str());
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
        std::size_t const found =
            quorvex_get(wrapper.index, key_of_(ids[row]), 1, buffer.data(), quorvex_scalar_f64_k, &error);
        if (error)
            cpp11::stop("Failed to get id %d: %s", ids[row], error);
        // R stores matrices by column, so neighbouring values of one vector lie `rows` apart: with
        // 3 rows, row 1 and component 2 go to 1 + 3 * 2 = 7. The test of `found` matters because
        // the buffer may still hold the previous row's vector.
        for (std::size_t m = 0; m != dimension; ++m)
            result[row + rows * static_cast<R_xlen_t>(m)] = found ? buffer[m] : NA_REAL;
    }
    return result;
}

double cpp_index_remove(SEXP index, cpp11::integers ids) {
    IndexWrapper& wrapper = writable_wrapper(index);
    begin_change(wrapper);
    std::size_t removed = 0;
    for (R_xlen_t i = 0; i != ids.size(); ++i) {
        quorvex_error_t error = nullptr;
        // An id given twice counts once, as its entries are gone by the second pass.
        removed += quorvex_remove(wrapper.index, key_of_(ids[i]), &error);
        if (error)
            undo_and_stop_(wrapper, "remove", ids[i], error);
    }
    if (removed != 0)
        save_or_roll_back(wrapper);
    else
        forget_undo(wrapper);
    return static_cast<double>(removed);
}

double cpp_index_rename(SEXP index, cpp11::integers from, cpp11::integers to) {
    IndexWrapper& wrapper = writable_wrapper(index);
    begin_change(wrapper);
    std::size_t moved = 0;
    bool changed = false;
    // `to` must be at least as long as `from`, as only the latter bounds the loop. Pairs apply in
    // order, each seeing the result of those before: 1 to 2 followed by 2 to 3 takes the entry of
    // 1 to 3 and counts it twice.
    for (R_xlen_t i = 0; i != from.size(); ++i) {
        quorvex_error_t error = nullptr;
        // An id renamed to itself keeps its vectors where they are; they
        // count as moved, and nothing needs saving for them.
        if (from[i] == to[i]) {
            moved += quorvex_count(wrapper.index, key_of_(from[i]), &error);
            if (error)
                undo_and_stop_(wrapper, "rename", from[i], error);
            continue;
        }
        std::size_t const count = quorvex_rename(wrapper.index, key_of_(from[i]), key_of_(to[i]), &error);
        if (error)
            undo_and_stop_(wrapper, "rename", from[i], error);
        moved += count;
        // Kept apart from `moved`, which also counts ids renamed to themselves: 7 to 7 with one
        // entry returns 1 but saves nothing.
        changed = changed || count != 0;
    }
    if (changed)
        save_or_roll_back(wrapper);
    else
        forget_undo(wrapper);
    return static_cast<double>(moved);
}
