#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "engine/memory/aligned_allocator.hpp"

namespace ostra::quorvex {

/// One entry of the dense index's key table: a caller key and the slot that holds its vector.
struct key_and_slot_t {
    /// Caller-chosen key.
    std::uint64_t key;
    /// Slot of the stored vector and of its graph node.
    std::uint32_t slot;

    /// Same key and same slot: one particular entry, as opposed to any entry of a key.
    friend bool operator==(key_and_slot_t const& a, key_and_slot_t const& b) noexcept {
        return a.key == b.key && a.slot == b.slot;
    }
    /// Differs in the key or in the slot.
    friend bool operator!=(key_and_slot_t const& a, key_and_slot_t const& b) noexcept { return !(a == b); }
};

/// Hashes an entry by its key, every bit of which reaches the low bits that
/// pick a position. Keys on a regular stride (ids of one shard, ids times a
/// power of two) share their low bits, so the key itself as its hash would
/// pile them onto a few positions and probe chains as long as the table.
/// The finaliser of splitmix64 mixes them; the table is rebuilt at every load,
/// so saved files do not depend on it.
struct lookup_key_hash_t {
    /// The mixed key.
    std::uint64_t operator()(key_and_slot_t const& entry) const noexcept {
        std::uint64_t mixed = entry.key;
        mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
        mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
        return mixed ^ (mixed >> 31);
    }
};

/// Lookup equality: a query entry carries the key and an ignored slot.
struct lookup_key_same_t {
    /// True when the keys are equal, whatever the slots.
    bool operator()(key_and_slot_t const& a, key_and_slot_t const& b) const noexcept { return a.key == b.key; }
};

namespace detail {

/// Counts one bucket array allocation against the budget a test may set
/// (key_table_testing.hpp); false when the budget is spent. Without a
/// budget, always true.
bool take_key_table_allocation() noexcept;

/// Positions per bucket: one bit of each mask per position.
inline constexpr std::size_t positions_per_bucket_k = 64;

/// One bucket of the table: the two occupancy masks, then its entries. Bit `i`
/// of a mask describes `entries[i]`. All zero is an empty bucket.
template <typename element_at> struct flat_hash_bucket_gt {
    /// Bit set when the position has held an entry since the last rebuild.
    std::uint64_t used_bits;
    /// Bit set when the entry at a used position was erased.
    std::uint64_t tombstone_bits;
    /// The entries; only the used positions hold meaningful values.
    element_at entries[positions_per_bucket_k];
};

/// Read access to the positions of a table, for tests that pin the layout;
/// defined in key_table_testing.hpp.
template <typename set_at> struct flat_hash_multi_set_internals_gt;

} // namespace detail

template <typename set_at> class equal_iterator_gt;

/// Open-addressing multi-set with linear probing: one key may occur in several
/// entries. `hash_at` and `equals_at` are stateless; `equals_at` decides which
/// entries belong to a query's key. Every failure is a `false` return; nothing
/// throws. Positions are empty, live or tombstones; probes stop at an empty one.
///
/// Growth keeps the live entries at about 2/3 of the positions at most.
/// Tombstones are also bounded: when an insertion would leave more than 3/4 of
/// the positions used (live or tombstone), the table is first rebuilt at its
/// current size, which drops the tombstones. So at least a quarter of the
/// positions is always empty, however many insert/erase cycles a table sees,
/// and the rebuild happens at most once per (3/4 - 2/3) of the positions filled,
/// which keeps its cost constant per insertion. The capacity never differs from
/// what the live entries alone would give.
template <typename element_at, typename hash_at, typename equals_at> class flat_hash_multi_set_gt {
    static_assert(std::is_trivially_copyable_v<element_at>, "entries are moved bytewise on growth");

  public:
    /// The stored entry type.
    using element_t = element_at;
    /// Walks the entries of one key, in probe order.
    using equal_iterator_t = equal_iterator_gt<flat_hash_multi_set_gt>;

    /// An empty table with no storage; the first insertion allocates 64 positions.
    flat_hash_multi_set_gt() noexcept = default;
    /// Not copyable: a copy would need an allocation that could fail.
    flat_hash_multi_set_gt(flat_hash_multi_set_gt const&) = delete;
    /// Not copyable, as above.
    flat_hash_multi_set_gt& operator=(flat_hash_multi_set_gt const&) = delete;

    /// Takes the storage of `other`, which is left empty with no storage.
    flat_hash_multi_set_gt(flat_hash_multi_set_gt&& other) noexcept { take_(other); }

    /// Frees the own storage, then takes that of `other`, which is left empty with no storage.
    flat_hash_multi_set_gt& operator=(flat_hash_multi_set_gt&& other) noexcept {
        if (this != &other) {
            free_();
            take_(other);
        }
        return *this;
    }

    /// Frees the storage.
    ~flat_hash_multi_set_gt() noexcept { free_(); }

    /// Number of live entries.
    std::size_t size() const noexcept { return live_count_; }

    /// Number of entry positions: 0, or a power of two of at least 64.
    std::size_t capacity() const noexcept { return slot_capacity_; }

    /// The most live entries `positions` positions hold without growing:
    /// floor(2 × `positions` / 3), the table's load limit.
    static constexpr std::size_t entries_held(std::size_t positions) noexcept {
        return positions / 3 * 2 + positions % 3 * 2 / 3;
    }

    /// Makes room for `count` live entries. Nothing happens when 2 × capacity ≥ 3 × `count`;
    /// otherwise the table is rebuilt with max(64, smallest power of two ≥ floor(3 × `count` / 2))
    /// positions, live entries reinserted in position order and tombstones dropped. False when
    /// that size overflows or cannot be allocated; the table is then unchanged.
    bool reserve(std::size_t count) noexcept {
        if (holds_(count))
            return true;
        std::size_t const positions = positions_for_(count);
        return positions != 0 && rebuild_(positions);
    }

    /// Makes room for `moves` insertions each followed by an erasure of another entry, as
    /// renames make them: after it, none of them grows or rebuilds the table, so none fails. The
    /// live count stays as it is through such moves while each may leave a tombstone, so at most
    /// 3/4 of the positions must stay used with `moves` more tombstones; when they would not, the
    /// table is rebuilt (tombstones dropped) at the smallest power of two of positions at least
    /// its own that holds them. False when that size overflows or cannot be allocated; the table
    /// is then unchanged.
    bool reserve_moves(std::size_t moves) noexcept {
        std::size_t const max = std::numeric_limits<std::size_t>::max();
        if (moves > max / 8 || live_count_ > max / 8)
            return false;
        auto const fits = [&](std::size_t positions, std::size_t tombstones) noexcept {
            return 3 * live_count_ < 2 * positions && 4 * (live_count_ + tombstones + moves) <= 3 * positions;
        };
        if (moves == 0 || fits(slot_capacity_, tombstone_count_))
            return true;
        std::size_t positions = slot_capacity_ ? slot_capacity_ : bucket_size_k_;
        while (!fits(positions, 0)) {
            if (positions > max / 8)
                return false;
            positions *= 2;
        }
        if (positions / bucket_size_k_ > max / sizeof(bucket_t_))
            return false;
        return rebuild_(positions);
    }

    /// Adds `element`, also when its key is already present: at the first empty or tombstone
    /// position of its probe sequence. False when the table had to grow or drop its tombstones
    /// and could not allocate; the table is then unchanged.
    bool insert(element_at const& element) noexcept {
        if (3 * live_count_ >= 2 * slot_capacity_) {
            if (!reserve(live_count_ + 1))
                return false;
        } else if (4 * (live_count_ + tombstone_count_ + 1) > 3 * slot_capacity_) {
            if (!rebuild_(slot_capacity_))
                return false;
        }
        if (place_(bucket_array_, slot_capacity_, element))
            --tombstone_count_;
        ++live_count_;
        return true;
    }

    /// The first live entry of the query's key in probe order, or null.
    /// The address is valid until the next insertion, reservation or clear.
    element_at const* find(element_at const& query) const noexcept {
        std::size_t const step = next_match_(query, 0);
        return step == slot_capacity_ ? nullptr : &entry_(position_of_(query, step));
    }

    /// Number of live entries of the query's key.
    std::size_t count(element_at const& query) const noexcept {
        std::size_t matches = 0;
        for (std::size_t step = next_match_(query, 0); step != slot_capacity_; step = next_match_(query, step + 1))
            ++matches;
        return matches;
    }

    /// The live entries of the query's key, in probe order, as [first, second).
    std::pair<equal_iterator_t, equal_iterator_t> equal_range(element_at const& query) const noexcept {
        return {equal_iterator_t(*this, query, next_match_(query, 0)), equal_iterator_t(*this, query, slot_capacity_)};
    }

    /// Turns every live entry of the query's key into a tombstone; returns how many there were.
    std::size_t erase(element_at const& query) noexcept {
        std::size_t erased = 0;
        for (std::size_t step = next_match_(query, 0); step != slot_capacity_; step = next_match_(query, step + 1)) {
            bury_(position_of_(query, step));
            ++erased;
        }
        return erased;
    }

    /// Turns the first live entry equal to `entry` in every field (`==`), in probe order, into a
    /// tombstone, leaving other entries of the key live; false when there is none. Renaming one
    /// entry of a key that has several needs this.
    bool erase_one(element_at const& entry) noexcept {
        for (std::size_t step = next_match_(entry, 0); step != slot_capacity_; step = next_match_(entry, step + 1)) {
            std::size_t const position = position_of_(entry, step);
            if (entry_(position) == entry) {
                bury_(position);
                return true;
            }
        }
        return false;
    }

    /// Calls `visit(entry)` for every live entry, in position order.
    template <typename visit_at> void for_each(visit_at&& visit) const noexcept {
        for (std::size_t b = 0; b != bucket_count_; ++b) {
            bucket_t_ const& bucket = bucket_array_[b];
            std::uint64_t const live_bits = bucket.used_bits & ~bucket.tombstone_bits;
            for (std::size_t i = 0; i != bucket_size_k_; ++i)
                if (live_bits & (std::uint64_t(1) << i))
                    visit(bucket.entries[i]);
        }
    }

    /// Zeroes every bucket: no entries and no tombstones. Storage and capacity stay.
    void clear() noexcept {
        if (bucket_array_)
            std::memset(static_cast<void*>(bucket_array_), 0, bucket_count_ * sizeof(bucket_t_));
        live_count_ = 0;
        tombstone_count_ = 0;
    }

  private:
    using bucket_t_ = detail::flat_hash_bucket_gt<element_at>;
    using allocator_t_ = aligned_allocator_gt<bucket_t_, 64>;
    static constexpr std::size_t bucket_size_k_ = detail::positions_per_bucket_k;

    friend class equal_iterator_gt<flat_hash_multi_set_gt>;
    template <typename> friend struct detail::flat_hash_multi_set_internals_gt;

    /// True when the current positions already satisfy `count`.
    bool holds_(std::size_t count) const noexcept { return count <= entries_held(slot_capacity_); }

    /// max(64, smallest power of two ≥ floor(3 × `count` / 2)), or 0 when the positions or the
    /// bytes of their buckets do not fit in a size.
    static std::size_t positions_for_(std::size_t count) noexcept {
        std::size_t const max = std::numeric_limits<std::size_t>::max();
        if (count > max / 3)
            return 0;
        std::size_t const wanted = count + count / 2;
        std::size_t positions = bucket_size_k_;
        while (positions < wanted) {
            if (positions > max / 2)
                return 0;
            positions *= 2;
        }
        if (positions / bucket_size_k_ > max / sizeof(bucket_t_))
            return 0;
        return positions;
    }

    std::size_t home_(element_at const& element) const noexcept {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(hash_at{}(element)) &
                                        (static_cast<std::uint64_t>(slot_capacity_) - 1));
    }

    std::size_t position_of_(element_at const& element, std::size_t step) const noexcept {
        return (home_(element) + step) & (slot_capacity_ - 1);
    }

    static std::uint64_t bit_(std::size_t position) noexcept {
        return std::uint64_t(1) << (position % bucket_size_k_);
    }

    bucket_t_& bucket_(std::size_t position) const noexcept { return bucket_array_[position / bucket_size_k_]; }

    element_at& entry_(std::size_t position) const noexcept {
        return bucket_(position).entries[position % bucket_size_k_];
    }

    /// Step (0 for the home position) of the first live entry of the query's key at or after
    /// `step`, or `slot_capacity_` when an empty position or a full wrap ends the probe sequence.
    std::size_t next_match_(element_at const& query, std::size_t step) const noexcept {
        for (; step < slot_capacity_; ++step) {
            std::size_t const position = position_of_(query, step);
            bucket_t_ const& bucket = bucket_(position);
            std::uint64_t const bit = bit_(position);
            if (!(bucket.used_bits & bit))
                return slot_capacity_;
            if (!(bucket.tombstone_bits & bit) &&
                equals_at{}(bucket.entries[position % bucket_size_k_], query))
                return step;
        }
        return slot_capacity_;
    }

    void bury_(std::size_t position) noexcept {
        bucket_(position).tombstone_bits |= bit_(position);
        --live_count_;
        ++tombstone_count_;
    }

    /// Insertion rule into `buckets` of `positions` positions: the first empty or tombstone
    /// position of the probe sequence. The caller guarantees that one exists. True when the
    /// entry took the place of a tombstone.
    static bool place_(bucket_t_* buckets, std::size_t positions, element_at const& element) noexcept;

    /// Moves the live entries, in position order, into a new zero-filled array of `positions`
    /// positions and frees the old one. False, with nothing changed, when it cannot be allocated.
    bool rebuild_(std::size_t positions) noexcept {
        std::size_t const buckets = positions / bucket_size_k_;
        if (!detail::take_key_table_allocation())
            return false;
        bucket_t_* const fresh = allocator_t_{}.allocate(buckets);
        if (!fresh)
            return false;
        std::memset(static_cast<void*>(fresh), 0, buckets * sizeof(bucket_t_));
        for (std::size_t b = 0; b != bucket_count_; ++b) {
            bucket_t_ const& bucket = bucket_array_[b];
            std::uint64_t const live_bits = bucket.used_bits & ~bucket.tombstone_bits;
            for (std::size_t i = 0; i != bucket_size_k_; ++i)
                if (live_bits & (std::uint64_t(1) << i))
                    place_(fresh, positions, bucket.entries[i]);
        }
        allocator_t_{}.deallocate(bucket_array_, bucket_count_);
        bucket_array_ = fresh;
        bucket_count_ = buckets;
        slot_capacity_ = positions;
        tombstone_count_ = 0;
        return true;
    }

    void take_(flat_hash_multi_set_gt& other) noexcept {
        bucket_array_ = std::exchange(other.bucket_array_, nullptr);
        bucket_count_ = std::exchange(other.bucket_count_, 0);
        live_count_ = std::exchange(other.live_count_, 0);
        slot_capacity_ = std::exchange(other.slot_capacity_, 0);
        tombstone_count_ = std::exchange(other.tombstone_count_, 0);
    }

    void free_() noexcept {
        allocator_t_{}.deallocate(bucket_array_, bucket_count_);
        bucket_array_ = nullptr;
        bucket_count_ = 0;
        live_count_ = 0;
        slot_capacity_ = 0;
        tombstone_count_ = 0;
    }

    /// Zero-filled buckets, 64-byte aligned; null before the first reservation.
    bucket_t_* bucket_array_ = nullptr;
    /// Number of buckets in `bucket_array_`.
    std::size_t bucket_count_ = 0;
    /// Number of live entries.
    std::size_t live_count_ = 0;
    /// Number of positions, `bucket_count_` × 64: 0 or a power of two.
    std::size_t slot_capacity_ = 0;
    /// Number of tombstones, bounded so that a quarter of the positions stays empty.
    std::size_t tombstone_count_ = 0;
};

template <typename element_at, typename hash_at, typename equals_at>
bool flat_hash_multi_set_gt<element_at, hash_at, equals_at>::place_(bucket_t_* buckets, std::size_t positions,
                                                                     element_at const& element) noexcept {
    std::size_t const mask = positions - 1;
    std::size_t position = static_cast<std::size_t>(static_cast<std::uint64_t>(hash_at{}(element)) &
                                                    static_cast<std::uint64_t>(mask));
    for (;; position = (position + 1) & mask) {
        bucket_t_& bucket = buckets[position / bucket_size_k_];
        std::uint64_t const bit = bit_(position);
        bool const empty = !(bucket.used_bits & bit);
        if (empty || (bucket.tombstone_bits & bit)) {
            bucket.used_bits |= bit;
            bucket.tombstone_bits &= ~bit;
            bucket.entries[position % bucket_size_k_] = element;
            return !empty;
        }
    }
}

/// Forward iterator over the live entries of one key, in probe order. Valid until the
/// table's next insertion, reservation or clear; erasing turns the entries it has not
/// reached yet into tombstones, which it then skips.
template <typename set_at> class equal_iterator_gt {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename set_at::element_t;
    using difference_type = std::ptrdiff_t;
    using pointer = value_type const*;
    using reference = value_type const&;

    /// A singular iterator, equal only to other singular iterators.
    equal_iterator_gt() noexcept = default;

    /// The current entry.
    reference operator*() const noexcept { return set_->entry_(set_->position_of_(query_, step_)); }
    /// The current entry's address.
    pointer operator->() const noexcept { return &**this; }

    /// Moves to the next live entry of the key, or to the end of the probe sequence.
    equal_iterator_gt& operator++() noexcept {
        step_ = set_->next_match_(query_, step_ + 1);
        return *this;
    }
    /// Moves on, returning the iterator as it was.
    equal_iterator_gt operator++(int) noexcept {
        equal_iterator_gt const before = *this;
        ++*this;
        return before;
    }

    /// Same table and same place in the probe sequence; every ended iterator of a table is equal.
    friend bool operator==(equal_iterator_gt const& a, equal_iterator_gt const& b) noexcept {
        return a.set_ == b.set_ && a.step_ == b.step_;
    }
    /// Different table or different place.
    friend bool operator!=(equal_iterator_gt const& a, equal_iterator_gt const& b) noexcept { return !(a == b); }

  private:
    friend set_at;

    equal_iterator_gt(set_at const& set, value_type const& query, std::size_t step) noexcept
        : set_(&set), query_(query), step_(step) {}

    set_at const* set_ = nullptr;
    value_type query_{};
    /// Steps from the key's home position; the table's capacity once the sequence has ended.
    std::size_t step_ = 0;
};

/// The dense index's table from caller keys to slots.
using key_table_t = flat_hash_multi_set_gt<key_and_slot_t, lookup_key_hash_t, lookup_key_same_t>;

} // namespace ostra::quorvex
