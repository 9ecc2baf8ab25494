/*
 * Checks that a graph written to a block of bytes comes back with the same nodes and links, and
 * that damaged blocks are refused. A deterministic graph is saved through a write callback into a
 * byte vector, which is then either loaded through a read callback or opened by a view over the
 * caller's buffer. Source and result are flattened into number sequences and compared element by
 * element. The refusal cases overwrite fields of a good block at fixed offsets, so they depend on
 * its exact layout.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/graph.hpp"
#include "engine/graph/test_vector_store.hpp"

using namespace quorvex_test;
namespace quorvex = ostra::quorvex;

namespace {

using bytes_t = std::vector<std::uint8_t>;

/// A graph of `count` deterministic 3-dimensional points with connectivity 3.
struct built_graph_t {
    vector_store_t store{3, 64};
    graph_t graph{quorvex::graph_config_t{3, 0}};

    explicit built_graph_t(std::size_t count) {
        EXPECT_TRUE(graph.try_reserve({64, 1, 1}));
        for (std::size_t i = 0; i != count; ++i) {
            // Integer division puts five points in a row: i = 7 gives (2, 1, 1), since 7 * 7 % 3
            // is 1. The count must stay within the 64 slots reserved above.
            float const point[3] = {float(i % 5), float(i / 5), float((i * 7) % 3)};
            // The callback records the point under the slot the graph assigned, so the store and
            // the graph number the vectors alike.
            quorvex::add_result_t added =
                graph.add(100 + i, bytes_of(point), store_metric_t{&store}, 0, 0,
                          [&](std::uint32_t slot) noexcept { store.record(slot, point); });
            EXPECT_FALSE(added.error) << added.error.release();
        }
    }
};

bytes_t block_of(graph_t const& graph) {
    bytes_t bytes;
    quorvex::serialization_result_t saved = graph.save_to_stream([&](void const* data, std::size_t length) {
        auto const* first = static_cast<std::uint8_t const*>(data);
        bytes.insert(bytes.end(), first, first + length);
        return true;
    });
    EXPECT_FALSE(saved.error) << saved.error.release();
    return bytes;
}

// Hands out the bytes in the order the graph asks for them and returns the error message, or an
// empty string on success.
std::string load_block(graph_t& graph, bytes_t const& bytes) {
    std::size_t used = 0;
    quorvex::serialization_result_t loaded = graph.load_from_stream(
        [&](void* target, std::size_t length) {
            // Comparing with what remains cannot wrap, since used never passes the size, whereas
            // used + length could overflow for a huge length.
            if (length > bytes.size() - used)
                return false;
            std::memcpy(target, bytes.data() + used, length);
            used += length;
            return true;
        },
        bytes.size());
    // Building a std::string from a null pointer is undefined, so success is turned into an empty
    // string.
    char const* message = loaded.error.release();
    return message ? message : "";
}

/// Every node's key, level and lists, for comparing two graphs.
std::vector<std::uint64_t> shape_of(graph_t const& graph) {
    std::vector<std::uint64_t> shape{graph.size(), std::uint64_t(graph.top_level()), graph.entry_slot()};
    for (std::size_t slot = 0; slot != graph.size(); ++slot) {
        quorvex::node_t const node = graph.node_at(slot);
        shape.push_back(node.key());
        shape.push_back(std::uint64_t(node.level()));
        // The bound is inclusive: a node of level 2 has three lists, on levels 0, 1 and 2.
        for (quorvex::level_t level = 0; level <= node.level(); ++level) {
            quorvex::neighbours_ref_t const list = graph.neighbours(node, level);
            for (std::uint32_t i = 0; i != list.size(); ++i)
                shape.push_back(list[i]);
        }
    }
    return shape;
}

} // namespace

TEST(GraphStream, LengthMatchesTheBlockAndALoadRebuildsEveryList) {
    built_graph_t const built(40);
    bytes_t const bytes = block_of(built.graph);
    EXPECT_EQ(bytes.size(), built.graph.serialized_length());
    graph_t loaded;
    ASSERT_EQ(load_block(loaded, bytes), "");
    EXPECT_EQ(shape_of(loaded), shape_of(built.graph));
    EXPECT_EQ(loaded.config().connectivity, 3u);
    // The graph was built with a base connectivity of 0, which stands for twice the connectivity:
    // 2 * 3 = 6.
    EXPECT_EQ(loaded.config().base_connectivity, 6u);
    // Loading makes room for the 40 nodes in the block, not for the 64 slots the source graph had
    // reserved.
    EXPECT_EQ(loaded.capacity(), 40u);
    EXPECT_FALSE(loaded.is_immutable());
}

TEST(GraphStream, ViewAtAnyAlignmentSeesTheSameGraph) {
    built_graph_t const built(40);
    bytes_t const block = block_of(built.graph);
    for (std::size_t skew = 0; skew != 3; ++skew) {
        // Padding of 0, 1 or 2 bytes shifts every field of the block, and the same number is
        // passed to the view as the block's offset.
        bytes_t bytes(skew, 0);
        bytes.insert(bytes.end(), block.begin(), block.end());
        graph_t viewed;
        quorvex::serialization_result_t result =
            viewed.view(quorvex::memory_mapped_file_t(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()), skew);
        ASSERT_FALSE(result.error) << result.error.release();
        EXPECT_TRUE(viewed.is_immutable());
        EXPECT_EQ(shape_of(viewed), shape_of(built.graph)) << skew;
        float const query[3] = {2, 3, 1};
        vector_store_t const& store = built.store;
        quorvex::graph_search_result_t found =
            viewed.search(bytes_of(query), 3, 10, 0, store_metric_t{&store}, [](std::uint32_t) { return true; });
        EXPECT_FALSE(found.error);
        EXPECT_EQ(found.count, 3u);
    }
}

TEST(GraphStream, EmptyBlockLoadsAndViewsAsAnEmptyMutableGraph) {
    graph_t const empty;
    bytes_t bytes = block_of(empty);
    // With no nodes, the block is the 40-byte header alone.
    ASSERT_EQ(bytes.size(), 40u);
    graph_t loaded, viewed;
    EXPECT_EQ(load_block(loaded, bytes), "");
    quorvex::serialization_result_t result =
        viewed.view(quorvex::memory_mapped_file_t(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()), 0);
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(viewed.is_immutable());
    EXPECT_EQ(viewed.top_level(), -1);
}

TEST(GraphStream, RefusalsLeaveTheGraphEmpty) {
    built_graph_t const built(30);
    bytes_t const good = block_of(built.graph);
    // After the header comes a 2-byte level for each of the 30 nodes, so records start at byte
    // 100. A record has an 8-byte key, a 2-byte level, then the base list: its count at offset 10
    // and its slots from offset 14.
    std::size_t const levels = 40, records = 40 + 2 * 30;
    struct case_t {
        std::size_t offset, width;
        std::uint64_t value;
        char const* message;
    };
    // Several values lie just past a limit: slot 30 follows the last slot, 29, and a count of 7
    // exceeds the base capacity of 6. The 2-byte value 0x8000 is negative when read as signed.
    case_t const cases[] = {
        {8, 8, 1, "Connectivity must be at least 2, otherwise the index degenerates into ropes"},
        {16, 8, 2, "Base layer should be at least as connected as the rest of the graph"},
        {32, 8, 30, "File is corrupted: the entry slot is not below the node count"},
        {levels + 2, 2, 0x8000, "File is corrupted: a node level is negative or above what the graph can have"},
        {levels + 2, 2, 200, "File is corrupted: a node level is negative or above what the graph can have"},
        {24, 8, 0, "File is corrupted: the top level is not the entry node's level"},
        {records + 8, 2, 9, "File is corrupted: a node record's level differs from the levels array"},
        {records + 10, 4, 7, "File is corrupted: a neighbour count exceeds its list's capacity"},
        {records + 14, 4, 30, "File is corrupted: a neighbour is not a node of the list's level"},
    };
    for (case_t const& c : cases) {
        bytes_t bytes = good;
        // Copying the first bytes of a 64-bit value into a narrower field gives the intended
        // number on a little-endian machine.
        std::memcpy(bytes.data() + c.offset, &c.value, c.width);
        // A count of 1 makes the overwritten neighbour the list's one entry, so the check is sure
        // to reach it.
        if (c.offset == records + 14)
            std::memcpy(bytes.data() + records + 10, "\x01\0\0\0", 4);
        graph_t loaded;
        EXPECT_EQ(load_block(loaded, bytes), c.message) << c.offset;
        EXPECT_EQ(loaded.size(), 0u);
        graph_t viewed;
        quorvex::serialization_result_t result =
            viewed.view(quorvex::memory_mapped_file_t(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()), 0);
        EXPECT_STREQ(result.error.release(), c.message) << c.offset;
        EXPECT_FALSE(viewed.is_immutable());
        EXPECT_EQ(viewed.size(), 0u);
    }
}
