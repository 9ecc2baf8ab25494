#pragma once

#include <algorithm>

#include "engine/dense/index_dense.hpp"
#include "engine/memory/io/stream_digest.hpp"

// Verifying an index: its saved bytes against their digest, then a walk over
// the graph, a walk from its entry node, the stored vectors, the keys and the
// counts.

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

/// How the whole file at `path` compares with the digest beside it, read
/// once from start to end (not read at all when there is no digest). A file
/// that cannot be read leaves its platform's text in `error`.
inline digest_check_t check_file_digest(char const* path, error_t& error) noexcept {
    digest_records_t records;
    digest_file_state_t const state = read_digest_file(path, records);
    digest_record_t record;
    if (state == digest_file_state_t::read_k)
        if (error_t failure = digest_of_file(path, record)) {
            error = failure.release();
            return digest_check_t::not_checked_k;
        }
    digest_check_t const check = detail::compare_digest(state, records, record);
    // A save that finished meanwhile has settled the digest on its own file.
    if (check == digest_check_t::mismatch_k && read_digest_file(path, records) == digest_file_state_t::read_k &&
        records.holds(record))
        return digest_check_t::matches_k;
    return check;
}

template <typename report_at>
verification_result_t index_dense_t::verify(char const* path, report_at&& report_fault) const noexcept {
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
        result.digest = check_file_digest(path, result.error);
        if (result.error)
            return result;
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
    reachability_walk_t const reach = walk_reachability(*graph_, [&](std::uint32_t slot, level_t level) noexcept {
        report(fault_t{fault_kind_t::unreachable_k, slot, level, 0});
    });
    if (!reach.complete) {
        result.error = out_of_memory_message;
        return result;
    }
    result.unreachable = reach.unreachable;
    result.unreachable_base = reach.unreachable_base;

    // The keys are read under the key index's shared lock, in one view of
    // the table, the counts included.
    keys_.read_table([&](key_table_t const& key_table) noexcept {
        bool const lookups = dense_config_.key_lookups_enabled;
        using entries_t = owned_array_gt<key_and_slot_t>;
        entries_t nodes, table;
        std::uint64_t live = 0, removed = 0;
        for (std::size_t slot = 0; slot != walk.nodes; ++slot) {
            if (bytes_per_vector() != 0 && !vectors_.vector_at(static_cast<slot_t>(slot)))
                report(fault_t{fault_kind_t::missing_vector_k, slot, -1, 0});
            if (graph_->node_at(slot).key() == removed_key_)
                ++removed;
            else
                ++live;
        }
        // The keys are compared sorted, node entries against table entries,
        // rather than looked up one by one: a lookup of every entry of a key
        // probes to the end of its run of positions.
        if (!nodes.allocate(live) || (lookups && !table.allocate(key_table.size()))) {
            result.error = out_of_memory_message;
            return;
        }
        std::size_t filled = 0;
        for (std::size_t slot = 0; slot != walk.nodes; ++slot) {
            key_t const key = graph_->node_at(slot).key();
            if (key != removed_key_ && filled != nodes.size())
                nodes[filled++] = key_and_slot_t{key, static_cast<std::uint32_t>(slot)};
        }
        auto const by_key_then_slot = [](key_and_slot_t const& a, key_and_slot_t const& b) noexcept {
            return a.key != b.key ? a.key < b.key : a.slot < b.slot;
        };
        std::sort(nodes.begin(), nodes.end(), by_key_then_slot);
        std::size_t table_filled = 0;
        if (lookups) {
            // A table that counts fewer entries than it holds shows in the counts below.
            key_table.for_each([&](key_and_slot_t const& entry) noexcept {
                if (table_filled != table.size())
                    table[table_filled++] = entry;
            });
            std::sort(table.begin(), table.begin() + table_filled, by_key_then_slot);
        }
        // Faults of keys are gathered, then told in slot order like the others.
        struct key_fault_t {
            std::uint32_t slot = 0;
            fault_kind_t kind = fault_kind_t::repeated_key_k;
        };
        owned_array_gt<key_fault_t> key_faults;
        if (!key_faults.allocate(2 * live)) {
            result.error = out_of_memory_message;
            return;
        }
        std::size_t key_fault_count = 0;
        std::size_t in_table = 0;
        for (std::size_t i = 0; i != nodes.size(); ++i) {
            key_and_slot_t const entry = nodes[i];
            if (lookups) {
                while (in_table != table_filled && by_key_then_slot(table[in_table], entry))
                    ++in_table;
                if (in_table == table_filled || table[in_table] != entry)
                    key_faults[key_fault_count++] = {entry.slot, fault_kind_t::unindexed_key_k};
            }
            if (!dense_config_.multi && i != 0 && nodes[i - 1].key == entry.key)
                key_faults[key_fault_count++] = {entry.slot, fault_kind_t::repeated_key_k};
        }
        std::sort(key_faults.begin(), key_faults.begin() + key_fault_count,
                  [](key_fault_t const& a, key_fault_t const& b) noexcept {
                      return a.slot != b.slot ? a.slot < b.slot : a.kind < b.kind;
                  });
        for (std::size_t i = 0; i != key_fault_count; ++i) {
            std::uint32_t const slot = key_faults[i].slot;
            key_t const key = graph_->node_at(slot).key();
            if (key_faults[i].kind == fault_kind_t::unindexed_key_k) {
                report(fault_t{fault_kind_t::unindexed_key_k, slot, -1, key});
                continue;
            }
            // The first node of the key: the smallest slot, first in sorted order.
            key_and_slot_t const* first = std::lower_bound(nodes.begin(), nodes.end(), key_and_slot_t{key, 0},
                                                           by_key_then_slot);
            report(fault_t{fault_kind_t::repeated_key_k, slot, -1, first->slot});
        }

        auto check_count = [&](std::uint64_t counted, std::uint64_t kept) noexcept {
            if (counted != kept)
                report(fault_t{fault_kind_t::count_k, counted, -1, kept});
        };
        check_count(live, size());
        check_count(removed, removed_count());
        if (lookups)
            check_count(live, key_table.size());
        if (viewed_.bytes) {
            check_count(live, viewed_.present_count);
            check_count(removed, viewed_.removed_count);
        }
    });
    return result;
}

} // namespace ostra::quorvex
