/*
 * Runs the engine's integrity checks and hands their outcome to C callers as plain enums, counts
 * and fixed texts. An index is verified under a snapshot of its gate, held while faults stream
 * into the caller's array and until the totals are copied into the report. A file's digest can
 * also be checked without any index. A digest mismatch sets the error in that file check, whereas
 * verifying an index records it in the report.
 */
#include "engine/dense/dense_verification.hpp"
#include "flat_interface/call_guard.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

// Verifying an index against its saved file's digest and walking its
// structure for faults.

using namespace ostra::quorvex;
using flat::index_of;

namespace {

// A check without a case of its own comes out as not checked, so a state added to the engine stays
// hidden from C callers until it gets a case here.
quorvex_digest_state_t digest_state_to_flat_(digest_check_t check) noexcept {
    switch (check) {
    case digest_check_t::matches_k: return quorvex_digest_matches_k;
    case digest_check_t::absent_k: return quorvex_digest_absent_k;
    case digest_check_t::mismatch_k: return quorvex_digest_mismatch_k;
    case digest_check_t::unreadable_k: return quorvex_digest_unreadable_k;
    default: return quorvex_digest_not_checked_k;
    }
}

} // namespace

extern "C" {

QUORVEX_EXPORT void quorvex_verify(quorvex_index_t index, char const* path, quorvex_verification_t* report,
                                   quorvex_fault_t* faults, size_t capacity, quorvex_error_t* error) {
    // A null fault array is accepted when the capacity is 0, which asks for the totals alone. The
    // path is not tested here and reaches the engine as given.
    if (flat::refuses_null(index, error) || flat::refuses_null(report, error) ||
        (capacity != 0 && flat::refuses_null(faults, error)))
        return;
    flat::snapshot_call_t const call(index_of(index)->gate);
    std::size_t written = 0;
    verification_result_t result = index_of(index)->verify(path, [&](fault_t const& fault) noexcept {
        // Faults past the capacity are skipped without stopping the walk. With a capacity of 2 and
        // five faults passed in, the first two are stored and the other three ignored; the total
        // in the report comes from the engine, not from this counter.
        if (written == capacity)
            return;
        // The flat kinds are numbered as the engine's.
        faults[written++] = quorvex_fault_t{static_cast<quorvex_fault_kind_t>(fault.kind), fault.slot, fault.level,
                                            fault.other};
    });
    // A failure leaves the report untouched, though the fault array may already hold entries
    // stored before it.
    if (flat::report(error, result.error))
        return;
    report->digest = digest_state_to_flat_(result.digest);
    report->nodes = result.nodes;
    report->links = result.links;
    report->faults = result.faults;
    report->unreachable = result.unreachable;
    report->unreachable_base = result.unreachable_base;
}

QUORVEX_EXPORT quorvex_digest_state_t quorvex_check_file_digest(char const* path, quorvex_error_t* error) {
    if (flat::refuses_null(path, error))
        return quorvex_digest_not_checked_k;
    ostra::quorvex::error_t unread;
    digest_check_t const check = check_file_digest(path, unread);
    if (flat::report(error, unread))
        return quorvex_digest_not_checked_k;
    // These two outcomes set the error and still return their own state, so a caller can branch on
    // either. An absent digest sets no error and shows only in the returned state.
    if (check == digest_check_t::mismatch_k)
        flat::report(error, detail::digest_mismatch_message);
    else if (check == digest_check_t::unreadable_k)
        flat::report(error, detail::digest_unreadable_message);
    return digest_state_to_flat_(check);
}

// The error parameter is unnamed because no kind fails: a value outside the enum gets the default
// text, and the result is never null. The texts are literals, not to be freed.
QUORVEX_EXPORT char const* quorvex_fault_text(quorvex_fault_kind_t kind, quorvex_error_t*) {
    switch (kind) {
    case quorvex_fault_entry_k: return "the entry node is missing or not on the top level";
    case quorvex_fault_level_k: return "a node lies above the top level";
    case quorvex_fault_overfull_list_k: return "a neighbour list holds more links than it can";
    case quorvex_fault_link_range_k: return "a link names a node past the last one";
    case quorvex_fault_link_level_k: return "a link names a node that is not on the link's level";
    case quorvex_fault_self_link_k: return "a node links to itself";
    case quorvex_fault_repeated_link_k: return "a neighbour list names one node twice";
    case quorvex_fault_missing_vector_k: return "a node has no stored vector";
    case quorvex_fault_repeated_key_k: return "a key is held by more than one node";
    case quorvex_fault_unindexed_key_k: return "a node's key is missing from the key table";
    case quorvex_fault_count_k: return "a count disagrees with the nodes";
    case quorvex_fault_unreachable_k: return "no search from the entry node reaches a node";
    default: return "unknown fault";
    }
}

} // extern "C"
