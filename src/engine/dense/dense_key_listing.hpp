#pragma once

#include <algorithm>

#include "engine/dense/index_dense.hpp"

// Listing the live keys, ascending and each once, from the key table, which
// is the authority on which keys live: taken under its shared lock, the list
// is one consistent snapshot.

namespace ostra::quorvex {

template <typename key_at, typename slot_at>
key_listing_result_t index_dense_gt<key_at, slot_at>::keys(key_t* output, std::size_t capacity) const noexcept {
    key_listing_result_t result;
    if (!dense_config_.key_lookups_enabled)
        return result;
    if (!output)
        capacity = 0;

    std::shared_lock<std::shared_mutex> lock(key_table_lock_);
    std::size_t const entries = key_table_.size();
    // A unique index's entries are its distinct keys: nothing to sort to count them.
    if (!dense_config_.multi && capacity == 0) {
        result.distinct_count = entries;
        return result;
    }
    owned_array_gt<key_t, aligned_allocator_gt<key_t, 64>> listed;
    if (!listed.allocate(entries)) {
        result.error = out_of_memory_message;
        return result;
    }
    std::size_t filled = 0;
    key_table_.for_each([&](key_and_slot_t const& entry) noexcept {
        if (filled != entries)
            listed[filled++] = entry.key;
    });
    lock.unlock();

    key_t* const listed_end = listed.begin() + filled;
    std::sort(listed.begin(), listed_end);
    key_t* const distinct_end = std::unique(listed.begin(), listed_end);
    result.distinct_count = static_cast<std::size_t>(distinct_end - listed.begin());
    std::size_t const written = (std::min)(capacity, result.distinct_count);
    if (written)
        std::copy(listed.begin(), listed.begin() + written, output);
    return result;
}

} // namespace ostra::quorvex
