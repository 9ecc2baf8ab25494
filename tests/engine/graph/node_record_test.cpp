/*
 * Pins the byte layout of a graph node record and the arithmetic behind its size. Records made
 * through an index are filled through neighbour list views and compared with a literal byte table,
 * and the same table is read back from an odd address. Other cases check how nodes are placed in
 * the arena, which bytes a fresh record holds, which sizes are refused and how far clearing a list
 * reaches. The views write into the record's own memory, so what one view stores is seen by a
 * later view or a raw copy.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/graph.hpp"
#include "engine/graph/index_testing.hpp"
#include "engine/graph/node_record.hpp"

using namespace ostra::quorvex;

namespace {

using index_t = index_gt<>;
using internals_t = detail::index_internals_gt<index_t>;

/// A level-2 record of a (2, 3) graph as it must appear in memory and in a
/// saved stream: key 0x0102030405060708; level-0 list {0x11223344, 0x55};
/// level-1 list {0xA0B0C0D0}; level-2 list {7, 0x01000000}.
std::array<unsigned char, 50> const expected_record{
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // key
    0x02, 0x00,                                     // level
    0x02, 0x00, 0x00, 0x00,                         // level 0: count
    0x44, 0x33, 0x22, 0x11,                         //   cell 0
    0x55, 0x00, 0x00, 0x00,                         //   cell 1
    0x00, 0x00, 0x00, 0x00,                         //   cell 2, unused
    0x01, 0x00, 0x00, 0x00,                         // level 1: count
    0xD0, 0xC0, 0xB0, 0xA0,                         //   cell 0
    0x00, 0x00, 0x00, 0x00,                         //   cell 1, unused
    0x02, 0x00, 0x00, 0x00,                         // level 2: count
    0x07, 0x00, 0x00, 0x00,                         //   cell 0
    0x00, 0x00, 0x00, 0x01,                         //   cell 1
};

std::vector<unsigned char> bytes_of(node_t node, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::memcpy(bytes.data(), node.data(), size);
    return bytes;
}

// A vector, so that it compares directly with what bytes_of returns.
std::vector<unsigned char> expected_bytes() { return {expected_record.begin(), expected_record.end()}; }

} // namespace

TEST(NodeRecord, WrittenNodeMatchesPackedLittleEndianLayout) {
    index_t index({2, 3});
    // The head takes 8 + 2 bytes, level 0 takes 4 + 3 * 4 = 16 and each upper level 4 + 2 * 4 =
    // 12, so 10 + 16 + 2 * 12 = 50. The assertion also bounds the 50-byte copy made at the end.
    ASSERT_EQ(index.node_bytes(2), expected_record.size());
    node_t const node = internals_t::node_make(index, 0x0102030405060708ull, 2);
    ASSERT_TRUE(node);

    index.neighbours(node, 0).push_back(0x11223344u);
    index.neighbours(node, 0).push_back(0x55u);
    neighbours_ref_t const level_one = index.neighbours(node, 1);
    // Level 1 is filled the other way: set stores a cell without counting it, so set_size has to
    // follow.
    level_one.set(0, 0xA0B0C0D0u);
    level_one.set_size(1);
    index.neighbours(node, 2).push_back(7u);
    index.neighbours(node, 2).push_back(0x01000000u);

    EXPECT_EQ(bytes_of(node, expected_record.size()), expected_bytes());
}

TEST(NodeRecord, UnalignedViewReadsAndWritesTheSameBytes) {
    alignas(8) unsigned char storage[1 + expected_record.size()] = {};
    // The array is aligned to 8, so one byte further is an odd address and neither the key nor any
    // count or cell is naturally aligned.
    std::byte* const odd = reinterpret_cast<std::byte*>(storage + 1);
    std::memcpy(odd, expected_record.data(), expected_record.size());
    std::size_t const base_list_bytes = neighbour_list_bytes(3);
    std::size_t const list_bytes = neighbour_list_bytes(2);

    node_t const node(odd);
    EXPECT_EQ(node.key(), 0x0102030405060708ull);
    EXPECT_EQ(node.level(), 2);
    neighbours_ref_t const base = node.neighbours(base_list_bytes, list_bytes, 0);
    ASSERT_EQ(base.size(), 2u);
    EXPECT_EQ(base[0], 0x11223344u);
    EXPECT_EQ(base[1], 0x55u);
    neighbours_ref_t const top = node.neighbours(base_list_bytes, list_bytes, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[1], 0x01000000u);

    node.set_key(0xFFFFFFFFFFFFFFFFull); // a removed entry
    for (std::size_t i = 0; i != 8; ++i)
        EXPECT_EQ(storage[1 + i], 0xFF);
    EXPECT_EQ(storage[1 + 8], 0x02); // the level is untouched
}

TEST(NodeRecord, DefaultShapeSizesAndArenaBlocks) {
    index_t index;
    // 132 is a 4-byte count plus 32 cells and 68 is a count plus 16 cells. With the 10-byte head,
    // level 0 needs 142 bytes and level 2 needs 142 + 2 * 68 = 278.
    EXPECT_EQ(index.base_list_bytes(), 132u);
    EXPECT_EQ(index.list_bytes(), 68u);
    EXPECT_EQ(index.node_bytes(0), 142u);
    EXPECT_EQ(index.node_bytes(2), 278u);

    // Taken before the first node, so that the difference below measures that node alone.
    std::size_t const header = index.node_arena().page_used();
    node_t const first = internals_t::node_make(index, 5, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(index.node_arena().page_used() - header, 192u); // 142 rounded up to 64
    EXPECT_EQ(index.node_arena().wasted_bytes(), 50u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.data()) % 64, 0u);

    node_t const second = internals_t::node_make(index, 6, 2);
    ASSERT_TRUE(second);
    // The second node starts where the first one's rounded block ends, not 142 bytes on.
    EXPECT_EQ(second.data() - first.data(), 192);
}

TEST(NodeRecord, MadeNodeIsZeroedApartFromKeyAndLevel) {
    index_t index;
    for (level_t level : {level_t(0), level_t(1), level_t(3)}) {
        node_t const node = internals_t::node_make(index, 0xABCDEF0123456789ull, level);
        ASSERT_TRUE(node);
        EXPECT_EQ(node.key(), 0xABCDEF0123456789ull);
        EXPECT_EQ(node.level(), level);
        std::vector<unsigned char> const bytes = bytes_of(node, index.node_bytes(level));
        for (std::size_t i = node_head_bytes; i != bytes.size(); ++i)
            ASSERT_EQ(bytes[i], 0u) << "level " << level << " byte " << i;
        for (level_t l = 0; l <= level; ++l)
            EXPECT_EQ(index.neighbours(node, l).size(), 0u);
    }
}

TEST(NodeRecord, NegativeLevelOrOversizedRecordIsRefused) {
    index_t index;
    EXPECT_FALSE(internals_t::node_make(index, 1, -1));
    EXPECT_EQ(index.node_bytes(-1), 0u);

    // An arbitrary marker: a refused size must leave the output as it was.
    std::size_t bytes = 7;
    std::size_t const huge = std::numeric_limits<std::size_t>::max() / 2;
    // Three upper lists of nearly half the range each overflow the product. In the next call the
    // sum overflows instead: the maximum less 5, plus the 10-byte head, would wrap to 4.
    EXPECT_FALSE(node_record_bytes(132, huge, 3, bytes));
    EXPECT_FALSE(node_record_bytes(std::numeric_limits<std::size_t>::max() - 5, 68, 0, bytes));
    EXPECT_EQ(bytes, 7u);
    EXPECT_TRUE(node_record_bytes(132, huge, 0, bytes)); // no upper list: no overflow
    EXPECT_EQ(bytes, 142u);
}

TEST(NodeRecord, ClearZeroesCountAndCoveredCellsOnly) {
    alignas(8) std::byte list[4 + 4 * 4] = {};
    neighbours_ref_t const neighbours(list);
    for (std::uint32_t slot : {9u, 8u, 7u})
        neighbours.push_back(slot);
    neighbours.set(3, 6u); // beyond the count
    neighbours.set_size(2);
    // With the count at 2, cells 0 and 1 are zeroed, while the 7 dropped by set_size and the 6 set
    // past the count stay.
    neighbours.clear();
    EXPECT_EQ(neighbours.size(), 0u);
    EXPECT_EQ(neighbours[0], 0u);
    EXPECT_EQ(neighbours[1], 0u);
    EXPECT_EQ(neighbours[2], 7u);
    EXPECT_EQ(neighbours[3], 6u);
}
