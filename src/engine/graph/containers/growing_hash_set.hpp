#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "engine/memory/aligned_allocator.hpp"
#include "engine/memory/owned_array.hpp"
#include "engine/memory/power_of_two.hpp"

namespace ostra::quorvex {

/// Hashes an unsigned integer to itself: slots are dense small integers, so
/// their low bits already spread over the cells.
template <typename element_at> struct hash_gt {
    /// The value itself.
    std::size_t operator()(element_at value) const noexcept { return static_cast<std::size_t>(value); }
};

/// Set of unsigned integers in open addressing with linear probing, the slots
/// a search has already measured. The all-ones value marks an empty cell and
/// can never be stored, so filling the cells with 0xFF bytes empties the set.
/// The cell count is a power of two once allocated; it grows on `reserve` and
/// never shrinks. Takes no locks; nothing throws.
template <typename element_at = std::uint32_t, typename hash_at = hash_gt<element_at>,
          typename allocator_at = aligned_allocator_gt<element_at, 64>>
class growing_hash_set_gt {
    static_assert(std::is_unsigned_v<element_at>, "the empty marker is the all-ones value");

  public:
    /// The value of an empty cell; never stored.
    static constexpr element_at empty_cell = std::numeric_limits<element_at>::max();

    /// Empty, with no cells.
    growing_hash_set_gt() noexcept = default;
    growing_hash_set_gt(growing_hash_set_gt const&) = delete;
    growing_hash_set_gt& operator=(growing_hash_set_gt const&) = delete;

    /// Takes the cells of `other`, which is left empty with no cells.
    growing_hash_set_gt(growing_hash_set_gt&& other) noexcept { swap(other); }

    /// Exchanges the cells; the ones this set held are freed with `other`.
    growing_hash_set_gt& operator=(growing_hash_set_gt&& other) noexcept {
        swap(other);
        return *this;
    }

    /// Exchanges everything with `other`.
    void swap(growing_hash_set_gt& other) noexcept {
        cells_.swap(other.cells_);
        std::swap(population_, other.population_);
    }

    /// Empties every cell in one fill and keeps them; nothing happens without cells.
    void clear() noexcept {
        if (cells_.size())
            std::memset(cells_.data(), 0xFF, cells_.size() * sizeof(element_at));
        population_ = 0;
    }

    /// Makes sure there are at least floor(5 x `count` / 3) cells, so that
    /// `count` members keep the load below 3/5. Growing goes to the smallest
    /// power of two not below that and re-inserts the members. False, with the
    /// set unchanged, when memory cannot be had.
    bool reserve(std::size_t count) noexcept {
        if (count > std::numeric_limits<std::size_t>::max() / 5)
            return false;
        std::size_t const needed = count * 5 / 3;
        if (cells_.size() >= needed)
            return true;
        std::size_t new_capacity = 0;
        if (!detail::ceil_to_power_of_two(needed, new_capacity))
            return false;
        owned_array_gt<element_at, allocator_at> old;
        if (!old.allocate(new_capacity))
            return false;
        std::memset(old.data(), 0xFF, new_capacity * sizeof(element_at));

        // The fresh cells take the place of the old ones, which are then
        // re-inserted from where they went.
        cells_.swap(old);
        for (element_at const value : old)
            if (value != empty_cell)
                cells_[probe_(value)] = value;
        return true;
    }

    /// Adds `value` unless it is a member. Returns true when it already was a
    /// member, false when it was added. `value` is not the empty marker, and
    /// the caller has reserved for the members plus this batch of insertions,
    /// so an empty cell always remains.
    bool insert(element_at value) noexcept {
        std::size_t const cell = probe_(value);
        if (cells_[cell] == value)
            return true;
        cells_[cell] = value;
        ++population_;
        return false;
    }

    /// True when `value` is a member; changes nothing.
    bool contains(element_at value) const noexcept { return cells_.size() != 0 && cells_[probe_(value)] == value; }

    /// Number of members.
    std::size_t size() const noexcept { return population_; }
    /// Number of cells, a power of two, or 0 when no cells exist.
    std::size_t capacity() const noexcept { return cells_.size(); }

  private:
    /// The cell holding `value`, or the empty cell where the probe for it ends.
    std::size_t probe_(element_at value) const noexcept {
        std::size_t const mask = cells_.size() - 1;
        std::size_t cell = hash_at{}(value) & mask;
        while (cells_[cell] != empty_cell && cells_[cell] != value)
            cell = (cell + 1) & mask;
        return cell;
    }

    owned_array_gt<element_at, allocator_at> cells_;
    std::size_t population_ = 0;
};

} // namespace ostra::quorvex
