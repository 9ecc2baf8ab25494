#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/memory/owned_array.hpp"

namespace ostra::quorvex {

/// One lock bit per slot: bit (slot mod 32) of word (slot / 32). Taken by a
/// busy spin of atomic fetch-or, released by fetch-and; all three operations
/// are sequentially consistent. A thread waits for a node lock only while it
/// holds no other lock, and takes any further one by `try_lock` alone, so
/// node locks never deadlock; their critical sections read or rewrite one
/// neighbour list, too short to be worth a pause.
template <typename allocator_at> class node_locks_gt {
  public:
    /// Type of one lock word.
    using word_t = std::atomic<std::uint32_t>;
    /// Slots covered by one word.
    static constexpr std::size_t slots_per_word = 32;

    static_assert(sizeof(word_t) == sizeof(std::uint32_t) && word_t::is_always_lock_free,
                  "lock words are plain lock-free 32-bit words");

    /// No words.
    node_locks_gt() noexcept = default;

    /// Replaces the words by ceil(`slots` / 32) cleared ones. False, with the
    /// words unchanged, when memory cannot be had.
    bool allocate(std::size_t slots) noexcept {
        std::size_t const words = slots / slots_per_word + (slots % slots_per_word != 0);
        return words_.allocate(words);
    }

    /// Frees the words.
    void release() noexcept { words_.release(); }

    /// Exchanges the words with `other`.
    void swap(node_locks_gt& other) noexcept { words_.swap(other.words_); }

    /// Spins until this thread has set the bit of `slot`.
    void lock(std::size_t slot) noexcept {
        while (!try_lock(slot)) {
        }
    }

    /// Sets the bit of `slot` once; true when it was clear, so the lock is taken.
    bool try_lock(std::size_t slot) noexcept {
        std::uint32_t const bit = bit_(slot);
        return (words_[slot / slots_per_word].fetch_or(bit, std::memory_order_seq_cst) & bit) == 0;
    }

    /// Clears the bit of `slot`; this thread holds it.
    void unlock(std::size_t slot) noexcept {
        words_[slot / slots_per_word].fetch_and(~bit_(slot), std::memory_order_seq_cst);
    }

    /// True while some thread holds the lock of `slot`; a snapshot, for tests
    /// and assertions only.
    bool is_locked(std::size_t slot) const noexcept {
        return (words_[slot / slots_per_word].load(std::memory_order_seq_cst) & bit_(slot)) != 0;
    }

    /// Number of words.
    std::size_t words() const noexcept { return words_.size(); }

  private:
    static std::uint32_t bit_(std::size_t slot) noexcept { return std::uint32_t(1) << (slot % slots_per_word); }

    owned_array_gt<word_t, allocator_at> words_;
};

} // namespace ostra::quorvex
