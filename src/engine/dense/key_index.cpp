/*
 * Keeps the map from keys to slots, the queue of free slots and the per-thread linking marks in
 * step under two locks. The table's lock guards the entries and the marks, and a separate mutex
 * guards the free slots. Where both are held, the table's lock is taken first. A slot whose entry
 * is removed during linking reaches the free queue only through end_linking. The file also holds
 * the atomic allowance that take_key_table_allocation counts down.
 */
#include "engine/dense/key_index.hpp"

#include <algorithm>
#include <limits>

#include "engine/dense/key_table_testing.hpp"

namespace ostra::quorvex {

// The maximum value means no limit and is never counted down; a smaller value is the number of
// allocations still granted.
std::atomic<std::size_t> detail::key_table_allocations_left{std::numeric_limits<std::size_t>::max()};

bool detail::take_key_table_allocation() noexcept {
    std::size_t left = key_table_allocations_left.load();
    // A failed exchange reloads `left`, so each retry tests the current value again. With 2 left,
    // two calls succeed and the third returns false, leaving the count at 0 rather than wrapping
    // around.
    while (left != std::numeric_limits<std::size_t>::max())
        if (left == 0)
            return false;
        else if (key_table_allocations_left.compare_exchange_weak(left, left - 1))
            return true;
    return true;
}

bool key_index_t::reserve(std::size_t entries, std::size_t& granted) noexcept {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    if (!table_.reserve(entries))
        return false;
    granted = table_.capacity();
    return true;
}

bool key_index_t::reserve_linking(std::size_t threads) noexcept {
    if (linking_.size() >= threads)
        return true;
    return linking_.allocate(threads);
}

bool key_index_t::contains(key_t key) const noexcept {
    std::shared_lock<std::shared_mutex> lock(table_lock_);
    // The 0 only fills the slot field: the lookup goes by key alone and finds an entry at whatever
    // slot it has.
    return table_.find({key, 0}) != nullptr;
}

std::size_t key_index_t::count(key_t key) const noexcept {
    std::shared_lock<std::shared_mutex> lock(table_lock_);
    return table_.count({key, 0});
}

bool key_index_t::reserve_more(std::size_t more) noexcept {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    return table_.reserve(table_.size() + more);
}

bool key_index_t::record_batch(key_t const* keys, slot_t first, std::size_t count) noexcept {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    for (std::size_t i = 0; i != count; ++i)
        if (!table_.insert({keys[i], static_cast<slot_t>(first + i)})) {
            // Undoes the entries before the failed one while the lock is still held, so no reader
            // sees part of a batch. If the insert at i = 2 fails, entries 0 and 1 are erased.
            for (std::size_t j = 0; j != i; ++j)
                table_.erase_one({keys[j], static_cast<slot_t>(first + j)});
            return false;
        }
    return true;
}

void key_index_t::drop_batch(key_t const* keys, slot_t first, std::size_t count) noexcept {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    for (std::size_t i = 0; i != count; ++i)
        table_.erase_one({keys[i], static_cast<slot_t>(first + i)});
}

void key_index_t::end_linking(std::size_t thread) noexcept {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    linking_mark_t& mark = linking_[thread];
    mark.linking = false;
    // The removal left the slot out of the free queue, so it must be given back here, once per
    // recorded mark. give_free takes the free mutex itself, after the table's lock.
    if (mark.removed)
        give_free(mark.slot);
}

bool key_index_t::mark_removed_while_linking_(slot_t slot) noexcept {
    for (linking_mark_t& mark : linking_)
        if (mark.linking && mark.slot == slot) {
            mark.removed = true;
            return true;
        }
    return false;
}

key_listing_result_t key_index_t::list(key_t* output, std::size_t capacity, bool multi) const noexcept {
    key_listing_result_t result;
    // Without an output array the call only counts.
    if (!output)
        capacity = 0;
    std::shared_lock<std::shared_mutex> lock(table_lock_);
    std::size_t const entries = table_.size();
    // A unique index's entries are its distinct keys: nothing to sort to count them.
    if (!multi && capacity == 0) {
        result.distinct_count = entries;
        return result;
    }
    owned_array_gt<key_t> listed;
    if (!listed.allocate(entries)) {
        result.error = out_of_memory_message;
        return result;
    }
    std::size_t filled = 0;
    table_.for_each([&](key_and_slot_t const& entry) noexcept {
        if (filled != entries)
            listed[filled++] = entry.key;
    });
    // The keys are copied by now, so sorting need not hold up writers.
    lock.unlock();

    key_t* const listed_end = listed.begin() + filled;
    std::sort(listed.begin(), listed_end);
    // Keys 7, 3, 7 sort to 3, 7, 7 and shrink to 3, 7: the count is 2, and a capacity of 1 writes
    // only 3.
    key_t* const distinct_end = std::unique(listed.begin(), listed_end);
    result.distinct_count = static_cast<std::size_t>(distinct_end - listed.begin());
    std::size_t const written = (std::min)(capacity, result.distinct_count);
    if (written)
        std::copy(listed.begin(), listed.begin() + written, output);
    return result;
}

bool key_index_t::take_free(slot_t& slot) noexcept {
    std::lock_guard<std::mutex> lock(free_mutex_);
    return free_.try_pop(slot);
}

void key_index_t::give_free(slot_t slot) noexcept {
    std::lock_guard<std::mutex> lock(free_mutex_);
    // Room is made first, so a failed reservation skips the push and leaves the queue as it was.
    if (free_.reserve(free_.size() + 1))
        free_.push(slot);
}

std::size_t key_index_t::free_count() const noexcept {
    std::lock_guard<std::mutex> lock(free_mutex_);
    return free_.size();
}

void key_index_t::clear() noexcept {
    std::unique_lock<std::shared_mutex> keys_lock(table_lock_);
    std::lock_guard<std::mutex> slots_lock(free_mutex_);
    table_.clear();
    free_.clear();
}

void key_index_t::release() noexcept {
    std::unique_lock<std::shared_mutex> keys_lock(table_lock_);
    std::lock_guard<std::mutex> slots_lock(free_mutex_);
    table_ = key_table_t{};
    free_.reset();
    linking_.release();
}

// Takes neither object's locks, hence the need for exclusive use. The swaps hand this object's old
// free slots and marks to `other`, where they are then released.
void key_index_t::take_(key_index_t& other) noexcept {
    table_ = std::move(other.table_);
    free_.swap(other.free_);
    other.free_.reset();
    linking_.swap(other.linking_);
    other.linking_.release();
}

} // namespace ostra::quorvex
