#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/graph/node_record.hpp"
#include "engine/memory/owned_array.hpp"

namespace ostra::quorvex {

/// For every slot and each of the lowest levels, its anchor: the one list of
/// that level whose link to the slot no rewrite may drop, unless the anchor
/// first moves to another list that names the slot. An anchor always belongs
/// to a node of lower rank than the slot it holds, so following anchors
/// from any node ends, after finitely many steps, at a node that needs none:
/// the entry node, or a node that searches already reach on a higher level.
/// Every node anchored on a level therefore stays reachable there, however
/// many insertions rewrite lists at once; a plain count of the lists naming
/// a node cannot promise that, since two nodes can each keep the other's
/// only way in and be cut off together.
///
/// Ranks follow the order in which a walk from the entry node reaches the
/// nodes when the anchors are rebuilt (after a load, a batch and a
/// reallocation); a node added later takes the next rank once its own lists
/// are written, just before other insertions can meet it, so every node it
/// met while linking, and chose, ranks below it and may anchor it.
/// Changes to one slot's anchor happen under the lock of the list that holds
/// it, each as one atomic step. Levels above the tracked ones are expected to
/// hold too few nodes for any list to be full; their drops are always granted.
template <typename allocator_at> class anchors_gt {
  public:
    using word_t = std::atomic<std::uint32_t>;
    /// The rank of a slot that no rebuild or addition has ranked.
    static constexpr std::uint32_t unranked = std::numeric_limits<std::uint32_t>::max();

    static_assert(word_t::is_always_lock_free, "anchors are plain lock-free words");

    /// No anchors; every level untracked.
    anchors_gt() noexcept = default;

    /// Replaces the anchors by empty ones for `slots` slots on levels 0 ..
    /// `levels` - 1, every slot unranked. False, with the anchors unchanged,
    /// when memory cannot be had.
    bool allocate(std::size_t slots, std::size_t levels) noexcept {
        if (levels != 0 && slots > SIZE_MAX / levels)
            return false;
        owned_array_gt<word_t, allocator_at> owners, ranks;
        if (!owners.allocate(slots * levels) || !ranks.allocate(slots))
            return false;
        owners_.swap(owners);
        ranks_.swap(ranks);
        slots_ = slots;
        levels_ = slots == 0 ? 0 : levels;
        clear();
        return true;
    }

    /// Frees the anchors; every level becomes untracked.
    void release() noexcept {
        owners_.release();
        ranks_.release();
        slots_ = levels_ = 0;
    }

    /// Exchanges the anchors with `other`.
    void swap(anchors_gt& other) noexcept {
        owners_.swap(other.owners_);
        ranks_.swap(other.ranks_);
        std::swap(slots_, other.slots_);
        std::swap(levels_, other.levels_);
        std::uint32_t const next = next_rank_.load();
        next_rank_.store(other.next_rank_.load());
        other.next_rank_.store(next);
    }

    /// Drops every anchor and rank; needs exclusive use.
    void clear() noexcept {
        for (word_t& word : owners_)
            word.store(0, std::memory_order_relaxed);
        for (word_t& word : ranks_)
            word.store(unranked, std::memory_order_relaxed);
        next_rank_.store(0, std::memory_order_relaxed);
    }

    /// True when `slot` has an anchor cell on `level`.
    bool tracks(std::size_t slot, level_t level) const noexcept {
        return level >= 0 && static_cast<std::size_t>(level) < levels_ && slot < slots_;
    }

    /// Ranks `slot` after every slot ranked before it; before the slot can
    /// be met by any insertion.
    void rank_next(std::size_t slot) noexcept {
        if (slot < slots_)
            ranks_[slot].store(next_rank_.fetch_add(1, std::memory_order_seq_cst), std::memory_order_release);
    }

    /// The rank of `slot`; `unranked` past the tracked slots.
    std::uint32_t rank_of(std::size_t slot) const noexcept {
        return slot < slots_ ? ranks_[slot].load(std::memory_order_acquire) : unranked;
    }

    /// True when the list of `owner` may hold the anchor of `slot`.
    bool may_anchor(std::size_t slot, std::size_t owner) const noexcept {
        return rank_of(owner) < rank_of(slot);
    }

    /// True when `slot` needs no anchor on `level` or has one there.
    bool anchored(std::size_t slot, level_t level) const noexcept {
        return !tracks(slot, level) || at_(slot, level).load(std::memory_order_seq_cst) != 0;
    }

    /// True when the list of `owner` holds the anchor of `slot` on `level`.
    bool is_anchor(std::size_t slot, level_t level, std::size_t owner) const noexcept {
        return tracks(slot, level) && at_(slot, level).load(std::memory_order_seq_cst) == cell_(owner);
    }

    /// The list of `owner` on `level` names `slot` now: it becomes the
    /// slot's anchor when the slot has none and the owner ranks lower.
    void gain(std::size_t slot, level_t level, std::size_t owner) noexcept {
        if (!tracks(slot, level) || !may_anchor(slot, owner))
            return;
        std::uint32_t none = 0;
        at_(slot, level).compare_exchange_strong(none, cell_(owner), std::memory_order_seq_cst);
    }

    /// Makes the list of `owner` the anchor of `slot` on `level` whatever
    /// the ranks: only for a node that needed none until now, the old entry
    /// node below a new one, whose anchor then holds the single node that
    /// searches begin at.
    void force(std::size_t slot, level_t level, std::size_t owner) noexcept {
        if (tracks(slot, level))
            at_(slot, level).store(cell_(owner), std::memory_order_seq_cst);
    }

    /// Moves the anchor of `slot` on `level` from the list of `from` to that
    /// of `to`, which names the slot and ranks lower; true when it moved.
    bool move(std::size_t slot, level_t level, std::size_t from, std::size_t to) noexcept {
        if (!tracks(slot, level) || !may_anchor(slot, to))
            return false;
        std::uint32_t expected = cell_(from);
        return at_(slot, level).compare_exchange_strong(expected, cell_(to), std::memory_order_seq_cst);
    }

    /// The list of `owner` drops its link to `slot` on `level` whether or not
    /// it held the slot's anchor, which is then gone.
    void lose(std::size_t slot, level_t level, std::size_t owner) noexcept {
        if (!tracks(slot, level))
            return;
        std::uint32_t expected = cell_(owner);
        at_(slot, level).compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
    }

    /// Levels tracked, from 0.
    std::size_t levels() const noexcept { return levels_; }
    /// Bytes the anchors and ranks take.
    std::size_t bytes() const noexcept { return (owners_.size() + ranks_.size()) * sizeof(word_t); }

  private:
    /// A cell holds its anchor's slot plus one; 0 is no anchor.
    static std::uint32_t cell_(std::size_t owner) noexcept { return static_cast<std::uint32_t>(owner + 1); }

    word_t& at_(std::size_t slot, level_t level) noexcept {
        return owners_[static_cast<std::size_t>(level) * slots_ + slot];
    }
    word_t const& at_(std::size_t slot, level_t level) const noexcept {
        return owners_[static_cast<std::size_t>(level) * slots_ + slot];
    }

    owned_array_gt<word_t, allocator_at> owners_;
    owned_array_gt<word_t, allocator_at> ranks_;
    std::size_t slots_ = 0;
    std::size_t levels_ = 0;
    /// The rank the next slot takes.
    word_t next_rank_{0};
};

} // namespace ostra::quorvex
