#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/graph/node_record.hpp"
#include "engine/memory/owned_array.hpp"

namespace ostra::quorvex {

namespace detail {
/// Lists followed back from a node that only one list names, looking for a
/// ring of such nodes that would be cut off from the rest of the graph.
inline constexpr std::size_t in_degree_chain_steps = 8;
} // namespace detail

/// For every slot and each of the lowest levels, how many neighbour lists of
/// that level name the slot, the ways in that a search has to it there, and
/// the exclusive or of the slots that own those lists, which names the only
/// one when there is one. Insertions read and change them while they rewrite
/// lists, each under the lock of the list's owner; every pair is one atomic
/// word, so that two rewrites of different lists can never both drop a
/// node's last way in: a drop is granted only while another list still names
/// the node, and not when that list's owner is itself named only by the
/// node, or by a chain of such nodes leading back to it or to a node no list
/// names yet (one still being linked), since the drop could cut the ring
/// off from every search.
///
/// Kept in memory only: rebuilt from the lists after a load, a batch and a
/// reallocation. Levels above the tracked ones hold a handful of nodes
/// whose lists are never full; their drops are always granted.
template <typename allocator_at> class in_degrees_gt {
  public:
    /// One slot's count (low half) and exclusive or of the naming slots (high half).
    using word_t = std::atomic<std::uint64_t>;

    static_assert(sizeof(word_t) == sizeof(std::uint64_t) && word_t::is_always_lock_free,
                  "counts are plain lock-free 64-bit words");

    /// No counts; every level untracked.
    in_degrees_gt() noexcept = default;

    /// Replaces the counts by zeroed ones for `slots` slots on levels 0 ..
    /// `levels` - 1. False, with the counts unchanged, when memory cannot be had.
    bool allocate(std::size_t slots, std::size_t levels) noexcept {
        if (levels != 0 && slots > SIZE_MAX / levels)
            return false;
        if (!words_.allocate(slots * levels))
            return false;
        slots_ = slots;
        levels_ = slots == 0 ? 0 : levels;
        return true;
    }

    /// Frees the counts; every level becomes untracked.
    void release() noexcept {
        words_.release();
        slots_ = levels_ = 0;
    }

    /// Exchanges the counts with `other`.
    void swap(in_degrees_gt& other) noexcept {
        words_.swap(other.words_);
        std::swap(slots_, other.slots_);
        std::swap(levels_, other.levels_);
    }

    /// Sets every count to 0; needs exclusive use.
    void clear() noexcept {
        for (word_t& word : words_)
            word.store(0, std::memory_order_relaxed);
    }

    /// True when `slot` has a count on `level`.
    bool tracks(std::size_t slot, level_t level) const noexcept {
        return level >= 0 && static_cast<std::size_t>(level) < levels_ && slot < slots_;
    }

    /// The lists of `level` naming `slot`; 0 when untracked.
    std::uint32_t of(std::size_t slot, level_t level) const noexcept {
        return tracks(slot, level) ? count_(at_(slot, level).load(std::memory_order_seq_cst)) : 0;
    }

    /// The list of `owner` on `level` names `slot` now.
    void gain(std::size_t slot, level_t level, std::uint32_t owner) noexcept {
        if (!tracks(slot, level))
            return;
        word_t& word = at_(slot, level);
        std::uint64_t seen = word.load(std::memory_order_seq_cst);
        while (!word.compare_exchange_weak(seen, (seen + 1) ^ (std::uint64_t(owner) << 32),
                                           std::memory_order_seq_cst)) {
        }
    }

    /// Asks to drop the link of `owner`'s list to `slot` on `level`: granted,
    /// and counted, unless no other list names the slot or the other one
    /// leads back to it (see the class); `entry` is the entry node, which
    /// needs no way in. A count of 0, of a graph whose lists were written
    /// around the counts, grants too.
    bool try_lose(std::size_t slot, level_t level, std::uint32_t owner, std::uint32_t entry) noexcept {
        if (!tracks(slot, level))
            return true;
        word_t& word = at_(slot, level);
        std::uint64_t seen = word.load(std::memory_order_seq_cst);
        for (;;) {
            std::uint32_t const count = count_(seen);
            if (count == 0)
                return true;
            if (count == 1)
                return false;
            std::uint32_t const other = named_by_(seen) ^ owner;
            if (count == 2 && leads_back_(other, slot, level, entry))
                return false;
            if (!word.compare_exchange_weak(seen, (seen - 1) ^ (std::uint64_t(owner) << 32)))
                continue;
            // Two drops can each find the other's ring still open; every
            // change is sequentially consistent, so the later one sees the
            // earlier and gives its link back.
            if (count == 2 && leads_back_(other, slot, level, entry)) {
                gain(slot, level, owner);
                return false;
            }
            return true;
        }
    }

    /// Drops the link of `owner`'s list to `slot` on `level`, the last one included.
    void lose(std::size_t slot, level_t level, std::uint32_t owner) noexcept {
        if (!tracks(slot, level))
            return;
        word_t& word = at_(slot, level);
        std::uint64_t seen = word.load(std::memory_order_seq_cst);
        while (count_(seen) != 0 && !word.compare_exchange_weak(seen, (seen - 1) ^ (std::uint64_t(owner) << 32),
                                                                std::memory_order_seq_cst)) {
        }
    }

    /// Levels counted, from 0.
    std::size_t levels() const noexcept { return levels_; }
    /// Bytes the counts take.
    std::size_t bytes() const noexcept { return words_.size() * sizeof(word_t); }

  private:
    static std::uint32_t count_(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }
    static std::uint32_t named_by_(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }

    /// True when the way in to `from` is a chain of nodes each named by one
    /// list alone that starts at `target` or at a node named by none but the
    /// entry: a snapshot, as other lists change.
    bool leads_back_(std::uint32_t from, std::size_t target, level_t level, std::uint32_t entry) const noexcept {
        for (std::size_t step = 0; step != detail::in_degree_chain_steps; ++step) {
            if (from == target)
                return true;
            if (from >= slots_ || from == entry)
                return false;
            std::uint64_t const word = at_(from, level).load(std::memory_order_seq_cst);
            if (count_(word) != 1)
                return count_(word) == 0;
            from = named_by_(word);
        }
        return false;
    }

    word_t& at_(std::size_t slot, level_t level) noexcept {
        return words_[static_cast<std::size_t>(level) * slots_ + slot];
    }
    word_t const& at_(std::size_t slot, level_t level) const noexcept {
        return words_[static_cast<std::size_t>(level) * slots_ + slot];
    }

    owned_array_gt<word_t, allocator_at> words_;
    std::size_t slots_ = 0;
    std::size_t levels_ = 0;
};

} // namespace ostra::quorvex
