#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ostra::quorvex {

/// Level of a node: 0 or more for a node, -1 for the top level of an empty graph.
using level_t = std::int16_t;

/// Bytes before the level-0 list: the key (8) and the level (2).
inline constexpr std::size_t node_head_bytes = 10;
/// Offset of the key, unsigned 64-bit.
inline constexpr std::size_t node_key_offset = 0;
/// Offset of the level, signed 16-bit.
inline constexpr std::size_t node_level_offset = 8;
/// Bytes of the count that opens every neighbour list, unsigned 32-bit.
inline constexpr std::size_t neighbour_count_bytes = 4;
/// Bytes of one neighbour slot cell, unsigned 32-bit.
inline constexpr std::size_t neighbour_slot_bytes = 4;

namespace detail {

/// Reads a little-endian `value_at` at any address. The record's count and
/// slot cells sit at offsets 2 modulo 4, so every access goes through memcpy.
template <typename value_at> value_at load_little_endian(std::byte const* address) noexcept {
    static_assert(std::is_integral_v<value_at>, "records hold integers only");
    value_at value;
    std::memcpy(&value, address, sizeof(value));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    unsigned char bytes[sizeof(value)];
    std::memcpy(bytes, &value, sizeof(value));
    for (std::size_t i = 0; i != sizeof(value) / 2; ++i) {
        unsigned char const swapped = bytes[i];
        bytes[i] = bytes[sizeof(value) - 1 - i];
        bytes[sizeof(value) - 1 - i] = swapped;
    }
    std::memcpy(&value, bytes, sizeof(value));
#endif
    return value;
}

/// Writes `value` little-endian at any address.
template <typename value_at> void store_little_endian(std::byte* address, value_at value) noexcept {
    static_assert(std::is_integral_v<value_at>, "records hold integers only");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = load_little_endian<value_at>(reinterpret_cast<std::byte const*>(&value));
#endif
    std::memcpy(address, &value, sizeof(value));
}

// Neighbour lists and keys are read by searches that hold no lock while
// insertions and removals rewrite them, so in memory this graph owns (records
// are 64-byte aligned) they are accessed atomically: keys as one 64-bit word,
// count and slot cells, which sit at offsets 2 modulo 4, as two 16-bit halves.
// A reader may combine the halves of two writes; readers therefore check
// every slot they take from a list. Records of a view are never written and
// may sit at any address, so unaligned ones are read with plain copies.

inline std::uint16_t little_endian_half_(std::uint16_t half) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<std::uint16_t>(half << 8 | half >> 8);
#else
    return half;
#endif
}

/// Reads an unsigned 32-bit count or slot cell.
inline std::uint32_t load_cell(std::byte const* address) noexcept {
    if (reinterpret_cast<std::uintptr_t>(address) % alignof(std::uint16_t) != 0)
        return load_little_endian<std::uint32_t>(address);
    auto const* halves = reinterpret_cast<std::uint16_t const*>(address);
    std::uint32_t const low = little_endian_half_(__atomic_load_n(halves, __ATOMIC_ACQUIRE));
    std::uint32_t const high = little_endian_half_(__atomic_load_n(halves + 1, __ATOMIC_ACQUIRE));
    return low | high << 16;
}

/// Writes an unsigned 32-bit count or slot cell.
inline void store_cell(std::byte* address, std::uint32_t value) noexcept {
    if (reinterpret_cast<std::uintptr_t>(address) % alignof(std::uint16_t) != 0)
        return store_little_endian(address, value);
    auto* halves = reinterpret_cast<std::uint16_t*>(address);
    __atomic_store_n(halves, little_endian_half_(static_cast<std::uint16_t>(value)), __ATOMIC_RELEASE);
    __atomic_store_n(halves + 1, little_endian_half_(static_cast<std::uint16_t>(value >> 16)), __ATOMIC_RELEASE);
}

inline std::uint64_t load_key(std::byte const* address) noexcept {
    if (reinterpret_cast<std::uintptr_t>(address) % alignof(std::uint64_t) != 0)
        return load_little_endian<std::uint64_t>(address);
    std::uint64_t const key = __atomic_load_n(reinterpret_cast<std::uint64_t const*>(address), __ATOMIC_ACQUIRE);
    return load_little_endian<std::uint64_t>(reinterpret_cast<std::byte const*>(&key));
}

inline void store_key(std::byte* address, std::uint64_t key) noexcept {
    if (reinterpret_cast<std::uintptr_t>(address) % alignof(std::uint64_t) != 0)
        return store_little_endian(address, key);
    std::uint64_t encoded;
    store_little_endian(reinterpret_cast<std::byte*>(&encoded), key);
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(address), encoded, __ATOMIC_RELEASE);
}

} // namespace detail

/// Bytes of a neighbour list of `capacity` slots: its count and its cells.
/// Saturates at the largest size, which no allocation can satisfy.
constexpr std::size_t neighbour_list_bytes(std::size_t capacity) noexcept {
    std::size_t const max = std::numeric_limits<std::size_t>::max();
    return capacity > (max - neighbour_count_bytes) / neighbour_slot_bytes
               ? max
               : neighbour_count_bytes + neighbour_slot_bytes * capacity;
}

/// Bytes of the record of a node of `level`:
/// 10 + `base_list_bytes` + `level` x `list_bytes`. False, with `bytes`
/// untouched, for a negative level or a size that does not fit.
constexpr bool node_record_bytes(std::size_t base_list_bytes, std::size_t list_bytes, level_t level,
                                 std::size_t& bytes) noexcept {
    std::size_t const max = std::numeric_limits<std::size_t>::max();
    if (level < 0 || base_list_bytes > max - node_head_bytes)
        return false;
    std::size_t const levels = static_cast<std::size_t>(level);
    if (levels != 0 && list_bytes > (max - node_head_bytes - base_list_bytes) / levels)
        return false;
    bytes = node_head_bytes + base_list_bytes + levels * list_bytes;
    return true;
}

/// Offset in a record of the neighbour list of `level` (0 up to the node's
/// level): level 0 right after the head, then levels 1, 2, ... in order.
constexpr std::size_t neighbour_list_offset(std::size_t base_list_bytes, std::size_t list_bytes,
                                           level_t level) noexcept {
    return level == 0 ? node_head_bytes
                      : node_head_bytes + base_list_bytes + static_cast<std::size_t>(level - 1) * list_bytes;
}

/// A view of one neighbour list inside a node record: an unsigned 32-bit count,
/// then the slot cells, all little-endian and unaligned. Only the first count
/// cells are meaningful. Writers hold the node's lock; the level-0 query
/// search reads without it, so appends write the cell before the count.
class neighbours_ref_t {
  public:
    /// Views the list whose count starts at `list`.
    explicit neighbours_ref_t(std::byte* list) noexcept : list_(list) {}

    /// Number of meaningful cells.
    std::uint32_t size() const noexcept { return detail::load_cell(list_); }
    /// The slot in cell `index`.
    std::uint32_t operator[](std::size_t index) const noexcept { return detail::load_cell(cell_(index)); }

    /// Writes `slot` into cell `index`; the count is left as it is.
    void set(std::size_t index, std::uint32_t slot) const noexcept { detail::store_cell(cell_(index), slot); }
    /// Writes the count.
    void set_size(std::uint32_t count) const noexcept { detail::store_cell(list_, count); }

    /// Appends `slot` after the meaningful cells; the list has a free cell.
    /// The cell is written before the count, so that a reader without the lock
    /// never sees a count that covers an unwritten cell.
    void push_back(std::uint32_t slot) const noexcept {
        std::uint32_t const count = size();
        set(count, slot);
        set_size(count + 1);
    }

    /// Zeroes the count, then the cells it covered. A reader without the lock
    /// sees a shorter list or zero slots, and slot 0 is a valid slot.
    void clear() const noexcept {
        std::uint32_t const count = size();
        set_size(0);
        for (std::uint32_t i = 0; i != count; ++i)
            set(i, 0);
    }

    /// Address of the count, the first byte of the list.
    std::byte* data() const noexcept { return list_; }

  private:
    std::byte* cell_(std::size_t index) const noexcept {
        return list_ + neighbour_count_bytes + index * neighbour_slot_bytes;
    }

    std::byte* list_;
};

/// A view of one packed node record, identical in memory, in a saved stream
/// and in a mapped file: key (unsigned 64-bit) at 0, level (signed 16-bit) at
/// 8, then the neighbour lists of levels 0 .. level. Little-endian, no padding,
/// no alignment assumed. The view owns nothing.
class node_t {
  public:
    /// No record.
    node_t() noexcept = default;
    /// Views the record starting at `record`.
    explicit node_t(std::byte* record) noexcept : record_(record) {}

    /// First byte of the record, or null.
    std::byte* data() const noexcept { return record_; }
    /// True when a record is viewed.
    explicit operator bool() const noexcept { return record_ != nullptr; }

    /// The caller's key; all ones for a removed entry.
    std::uint64_t key() const noexcept { return detail::load_key(record_ + node_key_offset); }
    /// Overwrites the key as one unit: a concurrent reader sees the old or the new key.
    void set_key(std::uint64_t key) const noexcept { detail::store_key(record_ + node_key_offset, key); }

    /// The highest level the node has a list on, 0 or more.
    level_t level() const noexcept { return detail::load_little_endian<level_t>(record_ + node_level_offset); }
    /// Overwrites the level; the record must have been sized for it.
    void set_level(level_t level) const noexcept {
        detail::store_little_endian(record_ + node_level_offset, level);
    }

    /// The neighbour list of `level` (0 .. level()), for lists of
    /// `base_list_bytes` on level 0 and `list_bytes` above.
    neighbours_ref_t neighbours(std::size_t base_list_bytes, std::size_t list_bytes, level_t level) const noexcept {
        return neighbours_ref_t(record_ + neighbour_list_offset(base_list_bytes, list_bytes, level));
    }

  private:
    std::byte* record_ = nullptr;
};

} // namespace ostra::quorvex
