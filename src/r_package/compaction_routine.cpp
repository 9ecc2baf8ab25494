#include "r_package/index_routines.hpp"

double cpp_index_compact(SEXP index, int threads) {
    IndexWrapper& wrapper = writable_wrapper(index);
    std::size_t const removed = quorvex_removed_count(wrapper.index, nullptr);
    quorvex_error_t error = nullptr;
    quorvex_compact(wrapper.index, static_cast<std::size_t>(threads), &error);
    // A refused compaction leaves the index as it was, so the file still matches it.
    if (error)
        cpp11::stop("Failed to compact the index: %s", error);
    save_or_roll_back(wrapper);
    return static_cast<double>(removed);
}
