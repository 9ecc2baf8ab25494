#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/memory/memory_mapping_allocator.hpp"
#include "engine/memory/owned_array.hpp"

namespace ostra::quorvex {

/// Where the dense index keeps its vectors: one block per slot, in the stored
/// scalar kind, and the table of every slot's block address.
///
/// A block is `extra_bytes()` of per-vector extras followed by
/// `vector_bytes()` of vector: room for what a metric may want to keep beside
/// each vector (its sum of squares, a short code), read in the vector's first
/// cache line, which a measurement reads first anyway. A block is known by
/// its vector's address.
/// Extras are 0 bytes until a metric asks for them, and they are never saved:
/// a stream holds the vectors alone. A store that points into a saved matrix
/// has no blocks, so it keeps the extras in an array of its own, by slot.
///
/// Blocks come from an arena that frees them only all at once, so that a
/// lock-free reader never meets a freed block: a slot that is reused gets a
/// fresh one. `vector_at` and `publish` may run concurrently with each other
/// and with `allocate_block`; everything else needs exclusive use.
class vector_store_t {
  public:
    using slot_t = std::uint32_t;

    /// No blocks and no slots.
    vector_store_t() noexcept = default;
    vector_store_t(vector_store_t const&) = delete;
    vector_store_t& operator=(vector_store_t const&) = delete;
    /// Takes every block and the slot table; `other` is left empty with its shape.
    vector_store_t(vector_store_t&& other) noexcept { take_(other); }
    /// Frees this store's blocks, then takes those of `other` as on construction.
    vector_store_t& operator=(vector_store_t&& other) noexcept {
        if (this != &other)
            take_(other);
        return *this;
    }

    /// Sets the size of the vectors and of their extras for every later block.
    void shape(std::size_t vector_bytes, std::size_t extra_bytes = 0) noexcept {
        vector_bytes_ = vector_bytes;
        extra_bytes_ = extra_bytes;
    }
    /// Bytes of one vector in the stored kind.
    std::size_t vector_bytes() const noexcept { return vector_bytes_; }
    /// Bytes of per-vector extras before each vector; 0 for none.
    std::size_t extra_bytes() const noexcept { return extra_bytes_; }
    /// Bytes of one block: the vector and its extras.
    std::size_t block_bytes() const noexcept { return vector_bytes_ + extra_bytes_; }

    /// Slots with an entry in the table.
    std::size_t slot_count() const noexcept { return addresses_.size(); }

    /// The vector of `slot`, below slot_count(), or null before one is published.
    std::byte const* vector_at(slot_t slot) const noexcept {
        return __atomic_load_n(&addresses_[slot], __ATOMIC_ACQUIRE);
    }
    /// Hints that the table entry of `slot`, below slot_count(), is read soon.
    void prefetch_entry(slot_t slot) const noexcept { __builtin_prefetch(&addresses_[slot]); }
    /// The extras of `slot`'s published vector, `extra_bytes()` long, to be
    /// written before the vector is published (a block) or while nothing
    /// reads the store (extras by slot).
    std::byte* extras_at(slot_t slot) noexcept {
        if (side_extras_.size())
            return side_extras_.data() + std::size_t(slot) * extra_bytes_;
        return __atomic_load_n(&addresses_[slot], __ATOMIC_ACQUIRE) - extra_bytes_;
    }
    /// The extras of the block whose vector starts at `block`, from
    /// allocate_block().
    std::byte* extras_of_block(std::byte* block) const noexcept { return block - extra_bytes_; }
    /// The extras of `slot`, whose vector the caller read as `vector`, so
    /// that the address is not loaded again.
    std::byte const* extras_beside(slot_t slot, std::byte const* vector) const noexcept {
        if (side_extras_.size())
            return side_extras_.data() + std::size_t(slot) * extra_bytes_;
        return vector - extra_bytes_;
    }

    /// A new block of `block_bytes()`, not yet any slot's, as the address of
    /// its vector; null without memory and for blocks of 0 bytes, which need
    /// no memory.
    std::byte* allocate_block() noexcept {
        std::size_t const bytes = block_bytes();
        std::byte* const block = bytes ? arena_.allocate(bytes) : nullptr;
        return block ? block + extra_bytes_ : nullptr;
    }

    /// Makes `block` the one of `slot`: readers that see the address see the
    /// bytes written into it before.
    void publish(slot_t slot, std::byte* block) noexcept { __atomic_store_n(&addresses_[slot], block, __ATOMIC_RELEASE); }
    /// Makes `block` the one of `slot` only while `slot` has none; false,
    /// with the block published before kept, when it has one.
    bool publish_if_empty(slot_t slot, std::byte* block) noexcept {
        std::byte* expected = nullptr;
        return __atomic_compare_exchange_n(&addresses_[slot], &expected, block, false, __ATOMIC_RELEASE,
                                           __ATOMIC_RELAXED);
    }

    /// Grows the table to `slots` entries, keeping every address; new entries
    /// are null. False, with nothing changed, without memory.
    bool reserve(std::size_t slots) noexcept {
        return slots <= addresses_.size() || addresses_.resize(slots, addresses_.size());
    }

    /// Replaces the table by `slots` null entries, as a load does before it
    /// reads the vectors; the blocks already made stay until `reset`.
    bool allocate_slots(std::size_t slots) noexcept { return addresses_.allocate(slots); }

    /// Points the `slots` entries at consecutive vectors of `matrix`, one
    /// `vector_bytes()` apart; the caller keeps the matrix alive, and the
    /// extras, if any, are an array of `extra_bytes()` per slot, unwritten.
    /// False, with nothing changed, without memory.
    bool point_into(std::byte* matrix, std::size_t slots) noexcept {
        owned_array_gt<std::byte> side;
        if (extra_bytes_ && slots) {
            if (slots > std::size_t(-1) / extra_bytes_ || !side.allocate(slots * extra_bytes_))
                return false;
        }
        if (!addresses_.allocate(slots))
            return false;
        side_extras_.swap(side);
        for (std::size_t slot = 0; slot != slots; ++slot)
            addresses_[slot] = matrix + slot * vector_bytes_;
        return true;
    }

    /// Forgets every vector: null addresses, the arena's pages released. The
    /// table keeps its size.
    void clear() noexcept {
        for (std::byte*& address : addresses_)
            address = nullptr;
        arena_.reset();
        side_extras_.release();
    }

    /// Releases the table, the arena and the extras by slot; the shape stays.
    void reset() noexcept {
        addresses_.release();
        arena_.reset();
        side_extras_.release();
    }

    /// Bytes of the extras kept by slot for a store that points into a matrix.
    std::size_t side_extras_bytes() const noexcept { return side_extras_.size(); }

    /// An estimate of the arena's bytes: its pages double in size, so the
    /// newest page's capacity halved down to the first page counts them all.
    std::size_t arena_bytes() const noexcept {
        std::size_t bytes = 0;
        if (arena_.newest_page())
            for (std::size_t page = arena_.page_capacity();; page /= 2) {
                bytes += page;
                if (page <= 0x7FFFFF)
                    break;
            }
        return bytes;
    }

  private:
    void take_(vector_store_t& other) noexcept {
        arena_ = std::move(other.arena_);
        addresses_.swap(other.addresses_);
        other.addresses_.release();
        side_extras_.swap(other.side_extras_);
        other.side_extras_.release();
        vector_bytes_ = other.vector_bytes_;
        extra_bytes_ = other.extra_bytes_;
    }

    /// Every block; freed only all at once.
    memory_mapping_allocator_gt<8> arena_;
    /// Address of every slot's block, written with release and read with acquire.
    owned_array_gt<std::byte*> addresses_;
    /// The extras of a store that points into a matrix, `extra_bytes_` per
    /// slot; empty for a store of blocks.
    owned_array_gt<std::byte> side_extras_;
    std::size_t vector_bytes_ = 0;
    std::size_t extra_bytes_ = 0;
};

} // namespace ostra::quorvex
