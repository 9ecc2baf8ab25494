/*
 * Asks the engine for the keys in two calls, one for their number and one to fill the buffer, then
 * narrows them to R integers.
 */
#include "r_package/id_listing.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

std::vector<quorvex_key_t> live_keys(IndexWrapper& wrapper) {
    quorvex_error_t error = nullptr;
    std::vector<quorvex_key_t> keys(quorvex_keys(wrapper.index, nullptr, 0, &error));
    // The smaller count wins, so a second call that reports fewer keys leaves no unfilled entries
    // at the end.
    if (!error && !keys.empty())
        keys.resize(std::min(keys.size(), quorvex_keys(wrapper.index, keys.data(), keys.size(), &error)));
    if (error)
        cpp11::stop("Failed to list the ids: %s", error);
    return keys;
}

cpp11::writable::integers cpp_index_ids(SEXP index) {
    IndexWrapper& wrapper = usable_wrapper(index);
    std::vector<quorvex_key_t> const keys = live_keys(wrapper);
    // The keys ascend, so testing the last one covers them all.
    if (!keys.empty() && keys.back() > static_cast<quorvex_key_t>(INT_MAX))
        cpp11::stop("The index holds the key %llu, beyond the ids R can hold (0 to %d)",
                    static_cast<unsigned long long>(keys.back()), INT_MAX);
    cpp11::writable::integers ids(static_cast<R_xlen_t>(keys.size()));
    for (std::size_t i = 0; i != keys.size(); ++i)
        ids[static_cast<R_xlen_t>(i)] = static_cast<int>(keys[i]);
    return ids;
}
