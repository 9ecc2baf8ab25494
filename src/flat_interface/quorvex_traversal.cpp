/*
 * Lets C callers read and change an index's traversal, its rerank depth and its code-building
 * switch. Each function checks its pointers first, since the gate it then holds for the rest of
 * the call lives inside the index. Getters enter that gate as readers and setters take it
 * exclusively, so a setting does not change under a running getter.
 */
#include <cstring>

#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::index_of;

namespace {

constexpr char const exact_name_[] = "exact";
constexpr char const sq8_name_[] = "sq8";
constexpr char const unknown_traversal_message_[] = "Unknown traversal: use \"exact\" or \"sq8\"";

} // namespace

extern "C" {

// The result points at one of the two constant arrays above, so the caller must not free it and it
// stays valid after the traversal changes.
QUORVEX_EXPORT char const* quorvex_traversal(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return nullptr;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->traversal() == traversal_t::sq8_k ? sq8_name_ : exact_name_;
}

QUORVEX_EXPORT void quorvex_change_traversal(quorvex_index_t index, char const* codes, quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || flat::refuses_null(codes, error))
        return;
    // The name is resolved before the gate is taken, so an unknown name fails without waiting for
    // other calls. The match is exact and case-sensitive: "SQ8" is refused.
    traversal_t traversal;
    if (std::strcmp(codes, exact_name_) == 0)
        traversal = traversal_t::exact_k;
    else if (std::strcmp(codes, sq8_name_) == 0)
        traversal = traversal_t::sq8_k;
    else {
        flat::report(error, unknown_traversal_message_);
        return;
    }
    // Searches read the codes, so training waits for every other call.
    flat::exclusive_call_t const call(index_of(index)->gate);
    ostra::quorvex::error_t changed = index_of(index)->change_traversal(traversal);
    flat::report(error, changed);
}

QUORVEX_EXPORT size_t quorvex_rerank_depth(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->rerank_depth();
}

QUORVEX_EXPORT void quorvex_change_rerank_depth(quorvex_index_t index, size_t depth, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    index_of(index)->change_rerank_depth(depth);
}

QUORVEX_EXPORT bool quorvex_build_codes(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return false;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->build_codes();
}

QUORVEX_EXPORT void quorvex_change_build_codes(quorvex_index_t index, bool enabled, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    // The engine answers only true or false here, and false is passed on as running out of memory.
    if (!index_of(index)->change_build_codes(enabled))
        flat::report(error, out_of_memory_message);
}

} // extern "C"
