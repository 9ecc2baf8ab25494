#pragma once

#include "engine/dense/index_dense.hpp"
#include "engine/memory/stream_digest.hpp"

// Verifying an index: its saved bytes against their digest, then a walk over
// the graph, the stored vectors, the keys and the counts.

namespace ostra::quorvex {

namespace detail {

/// How `record` compares with what a digest file gave.
inline digest_check_t compare_digest(digest_file_state_t state, digest_records_t const& records,
                                     digest_record_t const& record) noexcept {
    switch (state) {
    case digest_file_state_t::absent_k: return digest_check_t::absent_k;
    case digest_file_state_t::unreadable_k: return digest_check_t::unreadable_k;
    default: return records.holds(record) ? digest_check_t::matches_k : digest_check_t::mismatch_k;
    }
}

} // namespace detail

template <typename key_at, typename slot_at>
template <typename report_at>
verification_result_t index_dense_gt<key_at, slot_at>::verify(char const* path, report_at&& report_fault) const
    noexcept {
    verification_result_t result;
    if (viewed_.bytes && viewed_.named) {
        stream_digest_t digest;
        digest.update(viewed_.bytes, viewed_.length);
        digest_record_t const record{viewed_.length, digest.value()};
        digest_check_t const before =
            detail::compare_digest(viewed_.digest_state_before, viewed_.digests_before, record);
        digest_check_t const after = detail::compare_digest(viewed_.digest_state_after, viewed_.digests_after, record);
        // Either read may name the bytes mapped; the later one tells otherwise.
        result.digest = before == digest_check_t::matches_k ? before : after;
    } else if (path && !viewed_.bytes) {
        digest_records_t records;
        digest_file_state_t const state = read_digest_file(path, records);
        digest_record_t record;
        // Without a digest there is nothing to compare, and the file need not be read.
        if (state == digest_file_state_t::read_k)
            if (error_t error = digest_of_file(path, record)) {
                result.error = error.release();
                return result;
            }
        result.digest = detail::compare_digest(state, records, record);
    }

    auto report = [&](fault_t const& fault) noexcept {
        report_fault(fault);
        ++result.faults;
    };
    if (!graph_)
        return result;
    graph_walk_t const walk = walk_graph(*graph_, report);
    if (!walk.complete) {
        result.error = out_of_memory_message;
        return result;
    }
    result.nodes = walk.nodes;
    result.links = walk.links;

    std::shared_lock<std::shared_mutex> keys_lock(key_table_lock_);
    bool const lookups = dense_config_.key_lookups_enabled;
    std::uint64_t live = 0, removed = 0;
    for (std::size_t slot = 0; slot != walk.nodes; ++slot) {
        if (bytes_per_vector() != 0 && !vector_at_(static_cast<slot_t>(slot)))
            report(fault_t{fault_kind_t::missing_vector_k, slot, -1, 0});
        key_t const key = graph_->node_at(slot).key();
        if (key == removed_key_) {
            ++removed;
            continue;
        }
        ++live;
        if (!lookups)
            continue;
        bool indexed = false;
        std::uint64_t first = slot;
        auto const range = key_table_.equal_range({key, 0});
        for (auto entry = range.first; entry != range.second; ++entry) {
            indexed |= entry->slot == slot;
            first = (std::min)(first, static_cast<std::uint64_t>(entry->slot));
        }
        if (!indexed)
            report(fault_t{fault_kind_t::unindexed_key_k, slot, -1, key});
        if (!dense_config_.multi && first != slot)
            report(fault_t{fault_kind_t::repeated_key_k, slot, -1, first});
    }

    auto check_count = [&](std::uint64_t counted, std::uint64_t kept) noexcept {
        if (counted != kept)
            report(fault_t{fault_kind_t::count_k, counted, -1, kept});
    };
    check_count(live, size());
    check_count(removed, removed_count());
    if (lookups)
        check_count(live, key_table_.size());
    if (viewed_.bytes) {
        check_count(live, viewed_.present_count);
        check_count(removed, viewed_.removed_count);
    }
    return result;
}

} // namespace ostra::quorvex
