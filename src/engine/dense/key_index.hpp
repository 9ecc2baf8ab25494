#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "engine/dense/key_table.hpp"
#include "engine/graph/containers/ring.hpp"
#include "engine/memory/error.hpp"
#include "engine/memory/owned_array.hpp"
#include "engine/messages.hpp"

namespace ostra::quorvex {

/// Outcome of a removal or a rename.
struct change_result_t {
    /// No message on success.
    error_t error;
    /// Entries changed.
    std::size_t changed_count = 0;
};

/// Outcome of listing the keys.
struct key_listing_result_t {
    /// No message on success.
    error_t error;
    /// Distinct live keys, also when fewer were written.
    std::size_t distinct_count = 0;
};

namespace detail {
inline constexpr char const duplicate_key_message[] = "Duplicate keys not allowed in high-level wrappers";
inline constexpr char const free_list_message[] = "Can't allocate memory for a free-list";
inline constexpr char const key_in_use_message[] = "Renaming impossible, the key is already in use";

/// The slot one thread id's addition is linking.
struct linking_mark_t {
    std::uint32_t slot = 0;
    /// An addition holds the slot and is still linking it.
    bool linking = false;
    /// A removal freed the entry while it was linking.
    bool removed = false;
};
} // namespace detail

/// Where the keys of a dense index live: the table from keys to slots with
/// its lock, the slots of removed entries waiting for reuse, and the mark of
/// every slot an addition is still linking.
///
/// The key table is the authority on which keys live. The graph's nodes carry
/// keys too, for searches; the operations here write those through the
/// caller's `write_key(slot, key)` while they hold the table's lock, so that
/// table and nodes change together.
///
/// Every operation takes the locks it needs and may run concurrently with the
/// others, except `reserve`, `release` and moves, which need exclusive use.
class key_index_t {
  public:
    using key_t = std::uint64_t;
    using slot_t = std::uint32_t;

    /// The most entries a table of `capacity` positions holds while a third of
    /// them stays free: reserving that many is granted `capacity` again, and
    /// filling them in never grows the table. Compaction asks for this many
    /// to keep the capacity it had.
    static constexpr std::size_t entries_for(std::size_t capacity) noexcept {
        return key_table_t::entries_held(capacity);
    }

    key_index_t() noexcept = default;
    key_index_t(key_index_t const&) = delete;
    key_index_t& operator=(key_index_t const&) = delete;
    /// Takes the table, the free slots and the marks; `other` is left empty.
    key_index_t(key_index_t&& other) noexcept { take_(other); }
    /// Drops everything held, then takes what `other` holds.
    key_index_t& operator=(key_index_t&& other) noexcept {
        if (this != &other)
            take_(other);
        return *this;
    }

    /// Makes room for `entries` keys; `granted` becomes the table's positions,
    /// which the index takes as its capacity. False without memory.
    bool reserve(std::size_t entries, std::size_t& granted) noexcept;
    /// Makes room for the linking marks of `threads` thread ids; false without memory.
    bool reserve_linking(std::size_t threads) noexcept;

    /// Whether `key` has an entry.
    bool contains(key_t key) const noexcept;
    /// Number of entries of `key`.
    std::size_t count(key_t key) const noexcept;

    /// Calls `visit(slot, i)` for the first `max_count` entries of `key` (one
    /// at most unless `multi`), under the shared lock, so that no slot changes
    /// hands while it is read; returns how many it visited.
    template <typename visit_at>
    std::size_t visit_slots(key_t key, bool multi, std::size_t max_count, visit_at&& visit) const noexcept {
        std::shared_lock<std::shared_mutex> lock(table_lock_);
        if (!multi) {
            key_and_slot_t const* entry = table_.find({key, 0});
            if (!entry || max_count == 0)
                return 0;
            visit(entry->slot, std::size_t(0));
            return 1;
        }
        std::size_t visited = 0;
        auto range = table_.equal_range({key, 0});
        for (auto it = range.first; it != range.second && visited < max_count; ++it)
            visit(it->slot, visited++);
        return visited;
    }

    /// Records a new entry of `key` at `slot` once its vector is stored, then
    /// `write_key(slot, refused)` runs under the same exclusive lock. Refused
    /// with the duplicate-key message when `unique` and the key has an entry,
    /// or for want of memory. When `mark_linking`, an accepted slot is marked
    /// as linked by `thread` until `end_linking(thread)`; `marked` tells.
    template <typename write_at>
    char const* record(key_t key, slot_t slot, bool unique, bool mark_linking, std::size_t thread, bool& marked,
                       write_at&& write_key) noexcept {
        std::unique_lock<std::shared_mutex> lock(table_lock_);
        char const* refusal = nullptr;
        // Checked again under the exclusive lock: another thread may have
        // added the key since the caller's shared check.
        if (unique && table_.find({key, 0}))
            refusal = detail::duplicate_key_message;
        else if (!table_.insert({key, slot}))
            refusal = out_of_memory_message;
        marked = false;
        if (!refusal && mark_linking) {
            linking_[thread] = {slot, true, false};
            marked = true;
        }
        write_key(slot, refusal != nullptr);
        return refusal;
    }

    /// Makes room for `more` entries beyond those held, so that recording
    /// them never grows the table; false without memory.
    bool reserve_more(std::size_t more) noexcept;
    /// Records `count` new entries, `keys[i]` at slot `first` + i, under one
    /// exclusive lock, without checking for duplicates: all of them, or none
    /// and false for want of memory.
    bool record_batch(key_t const* keys, slot_t first, std::size_t count) noexcept;
    /// Drops the entries that `record_batch` with the same arguments recorded.
    void drop_batch(key_t const* keys, slot_t first, std::size_t count) noexcept;

    /// Ends the linking mark of `thread`; a removal that came meanwhile
    /// freed the entry, and its slot now goes to the free ones.
    void end_linking(std::size_t thread) noexcept;

    /// Removes every entry of `key`, calling `write_removed(slot)` for each
    /// under the exclusive lock; their slots wait for reuse, except one an
    /// addition is still linking, which that addition frees.
    template <typename write_at> change_result_t remove(key_t key, write_at&& write_removed) noexcept {
        change_result_t result;
        std::unique_lock<std::shared_mutex> keys_lock(table_lock_);
        std::size_t const found = table_.count({key, 0});
        if (found == 0)
            return result;
        std::lock_guard<std::mutex> slots_lock(free_mutex_);
        if (!reserve_free_(found, result))
            return result;
        result.changed_count = free_entries_(key, write_removed);
        return result;
    }

    /// Moves every entry of `from` to `to`, calling `write_key(slot, to)` for
    /// each under the exclusive lock. Unless `multi`, a `to` in use is refused.
    template <typename write_at>
    change_result_t rename(key_t from, key_t to, bool multi, write_at&& write_key) noexcept {
        change_result_t result;
        std::unique_lock<std::shared_mutex> lock(table_lock_);
        if (!multi && table_.find({to, 0})) {
            result.error = detail::key_in_use_message;
            return result;
        }
        if (from == to) {
            result.changed_count = table_.count({from, 0});
            return result;
        }
        while (key_and_slot_t const* entry = table_.find({from, 0})) {
            slot_t const slot = entry->slot;
            // Inserted before the old entry goes, so a table that cannot grow
            // loses nothing.
            if (!table_.insert({to, slot})) {
                result.error = out_of_memory_message;
                return result;
            }
            table_.erase_one({from, slot});
            write_key(slot, to);
            ++result.changed_count;
        }
        return result;
    }

    /// Removes every entry of each of the `count` keys, as `remove` does, under
    /// one exclusive lock, so that no reader sees a part of the batch done:
    /// all of them, or none when the free slots cannot grow (the free-list
    /// message). A key given twice is removed once.
    template <typename write_at>
    change_result_t remove_batch(key_t const* keys, std::size_t count, write_at&& write_removed) noexcept {
        change_result_t result;
        std::unique_lock<std::shared_mutex> keys_lock(table_lock_);
        // The entries of a key given twice count twice here, but never more than the table holds.
        std::size_t found = 0;
        for (std::size_t i = 0; i != count && found < table_.size(); ++i)
            found = (std::min)(table_.size(), found + table_.count({keys[i], 0}));
        if (found == 0)
            return result;
        std::lock_guard<std::mutex> slots_lock(free_mutex_);
        if (!reserve_free_(found, result))
            return result;
        for (std::size_t i = 0; i != count; ++i)
            result.changed_count += free_entries_(keys[i], write_removed);
        return result;
    }

    /// Renames `from[i]` to `to[i]` for every i in order, as `rename` does,
    /// under one exclusive lock: all of them, or none. A pair whose keys are
    /// equal leaves its entries and counts them. Unless `multi`, a pair whose
    /// `to` is in use at its turn (after the pairs before it) is refused with
    /// the key-in-use message and its position in `refused`; the table's room
    /// for every move is made first, so that only that room can be missing
    /// (out of memory) once the pairs are checked.
    template <typename write_at>
    change_result_t rename_batch(key_t const* from, key_t const* to, std::size_t count, bool multi,
                                 std::size_t& refused, write_at&& write_key) noexcept {
        change_result_t result;
        std::unique_lock<std::shared_mutex> lock(table_lock_);
        // The entries of every key named, as the pairs before each leave them.
        owned_array_gt<key_and_slot_t> held;
        if (!held.allocate(2 * count)) {
            result.error = out_of_memory_message;
            return result;
        }
        for (std::size_t i = 0; i != count; ++i) {
            held[2 * i] = {from[i], 0};
            held[2 * i + 1] = {to[i], 0};
        }
        auto const by_key = [](key_and_slot_t const& a, key_and_slot_t const& b) noexcept { return a.key < b.key; };
        std::sort(held.begin(), held.end(), by_key);
        key_and_slot_t* const named_end = std::unique(held.begin(), held.end(), [](auto const& a, auto const& b) {
            return a.key == b.key;
        });
        // The slot field counts the key's entries here.
        for (key_and_slot_t* it = held.begin(); it != named_end; ++it)
            it->slot = static_cast<slot_t>(table_.count({it->key, 0}));
        auto const entries_of = [&](key_t key) noexcept -> slot_t& {
            return std::lower_bound(held.begin(), named_end, key_and_slot_t{key, 0}, by_key)->slot;
        };
        std::size_t moves = 0;
        for (std::size_t i = 0; i != count; ++i) {
            if (from[i] == to[i])
                continue;
            slot_t& moved = entries_of(from[i]);
            slot_t& target = entries_of(to[i]);
            if (!multi && target != 0) {
                refused = i;
                result.error = detail::key_in_use_message;
                return result;
            }
            target += moved;
            moves += moved;
            moved = 0;
        }
        if (!table_.reserve_moves(moves)) {
            result.error = out_of_memory_message;
            return result;
        }
        for (std::size_t i = 0; i != count; ++i) {
            if (from[i] == to[i]) {
                result.changed_count += table_.count({from[i], 0});
                continue;
            }
            while (key_and_slot_t const* entry = table_.find({from[i], 0})) {
                slot_t const slot = entry->slot;
                table_.insert({to[i], slot});
                table_.erase_one({from[i], slot});
                write_key(slot, to[i]);
                ++result.changed_count;
            }
        }
        return result;
    }

    /// Writes the smallest `capacity` of the distinct keys, ascending, into
    /// `output` and counts them all, from one snapshot of the table; nothing
    /// is written on failure. A unique index (`multi` false) asked for no
    /// keys counts its entries without sorting.
    key_listing_result_t list(key_t* output, std::size_t capacity, bool multi) const noexcept;

    /// Calls `read(table)` with the key table under the shared lock, for a
    /// reader that needs one consistent view of every entry; returns what
    /// `read` returns.
    template <typename read_at> decltype(auto) read_table(read_at&& read) const noexcept {
        std::shared_lock<std::shared_mutex> lock(table_lock_);
        return read(static_cast<key_table_t const&>(table_));
    }

    /// Takes the oldest free slot into `slot`; false when there is none.
    bool take_free(slot_t& slot) noexcept;
    /// Gives a slot back to the free ones; one the ring cannot take for want
    /// of memory stays a removed entry. The caller may hold the table's lock.
    void give_free(slot_t slot) noexcept;
    /// Slots waiting for reuse.
    std::size_t free_count() const noexcept;

    /// Rebuilds the table and the free slots from `nodes` node keys,
    /// `key_of(slot)`: those equal to `removed_key` are free, the others are
    /// entries when `lookups` is true; `removed` becomes the number of free
    /// ones. False when the table or the free slots cannot get the memory
    /// for all of them: the table and the free slots are then left empty, so
    /// that no key is silently missing.
    template <typename key_of_at>
    bool rebuild(std::size_t nodes, key_t removed_key, bool lookups, std::size_t& removed,
                 key_of_at&& key_of) noexcept {
        removed = 0;
        for (std::size_t slot = 0; slot != nodes; ++slot)
            removed += key_of(slot) == removed_key;
        if (removed == 0 && !lookups)
            return true;
        std::unique_lock<std::shared_mutex> lock(table_lock_);
        std::lock_guard<std::mutex> slots_lock(free_mutex_);
        table_.clear();
        free_.clear();
        bool whole = (!lookups || table_.reserve(nodes - removed)) && free_.reserve(removed);
        for (std::size_t slot = 0; whole && slot != nodes; ++slot) {
            key_t const key = key_of(slot);
            if (key == removed_key)
                free_.push(static_cast<slot_t>(slot));
            else if (lookups)
                whole = table_.insert({key, static_cast<slot_t>(slot)});
        }
        if (!whole) {
            table_.clear();
            free_.clear();
        }
        return whole;
    }

    /// Forgets every entry and free slot; the memory stays.
    void clear() noexcept;
    /// Forgets everything and frees the memory.
    void release() noexcept;

  private:
    using linking_mark_t = detail::linking_mark_t;

    /// Makes room for `found` more free slots, with `free_mutex_` held; false
    /// with the free-list message in `result` when the list cannot grow.
    bool reserve_free_(std::size_t found, change_result_t& result) noexcept {
        if (free_.reserve(free_.size() + found))
            return true;
        result.error = detail::free_list_message;
        return false;
    }

    /// Removes the entries of `key`, calling `write_removed(slot)` for each
    /// and giving its slot to the free ones, which have room for them;
    /// returns how many. The caller holds both locks.
    template <typename write_at> std::size_t free_entries_(key_t key, write_at& write_removed) noexcept {
        auto range = table_.equal_range({key, 0});
        for (auto it = range.first; it != range.second; ++it) {
            write_removed(it->slot);
            if (!mark_removed_while_linking_(it->slot))
                free_.push(it->slot);
        }
        return table_.erase({key, 0});
    }
    /// Marks `slot` removed when an addition is still linking it, which then
    /// frees it itself; false when no addition holds it. The caller holds
    /// the table's lock exclusively.
    bool mark_removed_while_linking_(slot_t slot) noexcept;
    void take_(key_index_t& other) noexcept;

    /// Keys to slots; tombstones mark removed entries.
    key_table_t table_;
    mutable std::shared_mutex table_lock_;
    /// Slots of removed entries, reused first-in first-out.
    ring_gt<slot_t> free_;
    mutable std::mutex free_mutex_;
    /// Per thread id, the new slot its addition recorded before linking it. A
    /// removal meanwhile only marks it, and the addition frees the slot once
    /// its linking has ended, so that no other addition relinks a node still
    /// being linked. Guarded by `table_lock_`.
    owned_array_gt<linking_mark_t> linking_;
};

} // namespace ostra::quorvex
