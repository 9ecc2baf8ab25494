/*
 * Pins the byte layout of a saved dense index and how saving, loading and viewing treat good,
 * damaged and cut data. A stream holds the matrix's two 32-bit counts and its rows, a 64-byte
 * header, a 40-byte graph header, a 16-bit level for each node and then the node records. Many
 * tests save a small index, change or cut bytes at an offset from layout_t and compare the message
 * from loading them. The save tests work on files in a scratch directory, and injected failures
 * are switched off again before the results are checked.
 */
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include "engine/dense/index_dense.hpp"
#include "engine/dense/key_table_testing.hpp"
#include "engine/dense/stream_test_support.hpp"
#include "engine/memory/io/file_size_limit.hpp"
#include "engine/memory/io/replacing_file.hpp"
#include "engine/memory/io/replacing_file_testing.hpp"
#include "engine/memory/io/scratch_directory.hpp"
#include "engine/memory/platform/address_space_limit.hpp"

using namespace stream_test;
using quorvex::metric_kind_t;
using quorvex::scalar_kind_t;

namespace {

/// Loads `bytes` into a fresh shell and returns the message ("" on success).
std::string load_message(bytes_t const& bytes, index_t& into) {
    quorvex::serialization_result_t loaded = into.load_from_buffer(bytes.data(), bytes.size());
    return message_of(loaded.error);
}

std::string load_message(bytes_t const& bytes) {
    index_t shell;
    return load_message(bytes, shell);
}

} // namespace

TEST(DenseStream, EmptyIndexSavesAs112BytesAndLoadsBackEmpty) {
    index_t index = make_index(4);
    // 8 bytes of counts, 64 of header and 40 of graph header, with no rows, levels or records
    // after them.
    ASSERT_EQ(index.serialized_length(), 112u);
    bytes_t const bytes = stream_of(index);
    layout_t const layout(bytes);
    EXPECT_EQ(layout.rows, 0u);
    EXPECT_EQ(layout.cols, 16u);
    // Offsets 17 and 25 hold the numbers of live and removed entries; the test with a removal
    // below reads 2 and 1 there.
    EXPECT_EQ(read_at<std::uint64_t>(bytes, layout.header + 17), 0u);
    EXPECT_EQ(read_at<std::uint64_t>(bytes, layout.header + 25), 0u);
    EXPECT_EQ(layout.node_count, 0u);
    // The top level is stored as -1 in an empty graph, which reads back as all ones, and the entry
    // slot beside it as 0.
    EXPECT_EQ(read_at<std::uint64_t>(bytes, layout.graph + 24), ~std::uint64_t(0));
    EXPECT_EQ(read_at<std::uint64_t>(bytes, layout.graph + 32), 0u);

    index_t loaded;
    ASSERT_EQ(load_message(bytes, loaded), "");
    EXPECT_EQ(loaded.size(), 0u);
    EXPECT_EQ(loaded.dimensions(), 4u);
    EXPECT_EQ(loaded.metric().metric_kind(), metric_kind_t::cos_k);
}

TEST(DenseStream, ThreeVectorsOfFourFloatsTake592BytesInOrder) {
    index_t index = make_index(4);
    add_vectors(index, 3, 10);
    // A node above level 0 would carry further neighbour lists and lengthen its record, so the
    // fixed sizes hold for level 0 alone.
    for (std::size_t slot = 0; slot != 3; ++slot)
        ASSERT_EQ(index.graph()->node_at(slot).level(), 0) << "the sizes below assume level 0";
    // 8 + 3 * 16 + 64 + 40 + 3 * 2 + 3 * 142 = 592: counts, rows, header, graph header, levels and
    // records.
    ASSERT_EQ(index.serialized_length(), 592u);
    bytes_t const bytes = stream_of(index);
    ASSERT_EQ(bytes.size(), 592u);
    layout_t const layout(bytes);
    EXPECT_EQ(layout.rows, 3u);
    EXPECT_EQ(layout.cols, 16u);
    for (std::size_t row = 0; row != 3; ++row) {
        std::vector<float> const expected = vector_of(row, 4);
        EXPECT_EQ(std::memcmp(bytes.data() + 8 + row * 16, expected.data(), 16), 0) << "row " << row;
    }
    EXPECT_EQ(read_at<std::uint64_t>(bytes, layout.graph + 8), 16u);
    EXPECT_EQ(read_at<std::uint64_t>(bytes, layout.graph + 16), 32u);
    for (std::size_t node = 0; node != 3; ++node) {
        // A level-0 record takes 142 bytes: 8 for the key, 2 for the level, 4 for the neighbour
        // count and 32 * 4 for the slots, with room kept for unused ones.
        std::size_t const record = layout.nodes + node * 142;
        EXPECT_EQ(read_at<std::uint64_t>(bytes, record), 10 + node);
        // The level stands both in the table before the records and in the record itself, and the
        // two have to agree.
        EXPECT_EQ(read_at<std::int16_t>(bytes, layout.levels + 2 * node), 0);
        EXPECT_EQ(read_at<std::int16_t>(bytes, record + 8), 0);
    }
}

TEST(DenseStream, HeaderOfCosineF32With128Dimensions) {
    index_t index = make_index(128);
    add_vectors(index, 10);
    bytes_t const bytes = stream_of(index);
    std::uint8_t const expected[64] = {0x71, 0x75, 0x6F, 0x72, 0x76, 0x65, 0x78, 0x02, 0x00, 0x17, 0x00,
                                       0x00, 0x00, 0x63, 0x0B, 0x0E, 0x0F, 0x0A, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x80};
    layout_t const layout(bytes);
    // Ten rows of 128 four-byte floats follow the 8 bytes of counts, which puts the header at
    // 5128.
    ASSERT_EQ(layout.header, 8u + 10 * 512);
    EXPECT_EQ(std::memcmp(bytes.data() + layout.header, expected, 64), 0);
}

TEST(DenseStream, RemovedEntryIsCountedSavedAndItsSlotReusedAfterLoading) {
    index_t index = make_index(4);
    add_vectors(index, 3);
    // A removal keeps the node and its row, so the matrix still has three rows while the header
    // counts 2 live and 1 removed entry.
    ASSERT_EQ(index.remove(1).changed_count, 1u);
    bytes_t const bytes = stream_of(index);
    layout_t const layout(bytes);
    EXPECT_EQ(layout.rows, 3u);
    EXPECT_EQ(read_at<std::uint64_t>(bytes, layout.header + 17), 2u);
    EXPECT_EQ(read_at<std::uint64_t>(bytes, layout.header + 25), 1u);

    index_t loaded;
    ASSERT_EQ(load_message(bytes, loaded), "");
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.capacity(), 3u) << "a load reserves exactly the node count";
    EXPECT_FALSE(loaded.contains(1));
    ASSERT_TRUE(loaded.try_reserve({8, 1, 1}));
    std::vector<float> const fresh = vector_of(7, 4);
    quorvex::add_result_t added = loaded.add(99, fresh.data());
    ASSERT_FALSE(added.error) << added.error.release();
    // Key 1 sat in slot 1. The loaded index has to find that free slot again from the stream, or
    // the new key would go to slot 3 and the graph would grow to 4.
    EXPECT_EQ(added.slot, 1u);
    EXPECT_EQ(loaded.graph()->size(), 3u);
}

TEST(DenseStream, LoadReproducesVectorsKeysShapeAndSearches) {
    // The shell that loads has a default configuration, so a connectivity of 6 and `multi` can
    // reach it only through the stream. The base level takes twice the connectivity, hence the 12.
    quorvex::index_dense_config_t config;
    config.connectivity = 6;
    config.multi = true;
    index_t index = make_index(5, metric_kind_t::l2sq_k, config, 128);
    add_vectors(index, 100);
    index_t loaded;
    ASSERT_EQ(load_message(stream_of(index), loaded), "");
    EXPECT_EQ(loaded.size(), 100u);
    EXPECT_EQ(loaded.config().connectivity, 6u) << "the graph's shape travels, the dense config follows";
    EXPECT_EQ(loaded.graph()->config().connectivity, 6u);
    EXPECT_EQ(loaded.graph()->config().base_connectivity, 12u);
    EXPECT_TRUE(loaded.config().multi);
    EXPECT_EQ(loaded.metric().metric_kind(), metric_kind_t::l2sq_k);
    for (std::size_t i = 0; i < 100; i += 9) {
        std::vector<float> const expected = vector_of(i, 5);
        std::vector<float> got(5);
        ASSERT_EQ(loaded.get(i, got.data()), 1u);
        EXPECT_EQ(got, expected);
        // The graph's links are loaded and not rebuilt, so both indexes walk the same way and the
        // neighbours must match in order.
        EXPECT_EQ(keys_near(loaded, expected.data(), 3), keys_near(index, expected.data(), 3));
    }
    EXPECT_EQ(stream_of(loaded), stream_of(index)) << "a loaded index saves the bytes it came from";
}

TEST(DenseStream, HeaderRefusalsInTheirOrder) {
    index_t index = make_index(4);
    add_vectors(index, 3);
    bytes_t const good = stream_of(index);
    std::size_t const header = layout_t(good).header;
    struct case_t {
        char const* name;
        std::size_t offset;
        std::uint8_t value;
        char const* message;
    };
    case_t const cases[] = {
        {"magic", 0, 'Q', "Magic header mismatch - the file isn't an index"},
        {"major 1", 7, 1, "File format may be different, please rebuild"},
        {"major 3", 7, 3, "File format may be different, please rebuild"},
        {"key kind", 15, 15, "Key type doesn't match, consider rebuilding"},
        {"slot kind", 16, 14, "Slot type doesn't match, consider rebuilding"},
    };
    for (case_t const& c : cases) {
        bytes_t bytes = good;
        bytes[header + c.offset] = c.value;
        EXPECT_EQ(load_message(bytes), c.message) << c.name;
    }
    bytes_t patch_changed = good;
    write_at<std::uint16_t>(patch_changed, header + 11, 7);
    // Minor 99 is above 10, so the kind codes stay as written instead of being renumbered as in
    // older streams.
    write_at<std::uint16_t>(patch_changed, header + 9, 99);
    EXPECT_EQ(load_message(patch_changed), "") << "any minor and any patch of major 2 load";
}

TEST(DenseStream, OldKindCodesAreRemappedOnLoad) {
    index_t index = make_index(4);
    add_vectors(index, 3);
    bytes_t bytes = stream_of(index);
    std::size_t const header = layout_t(bytes).header;
    // A minor version below 10 makes the load renumber the kind codes. By the table in the next
    // test, 5 becomes 11, 8 becomes 14 and 9 becomes 15.
    write_at<std::uint16_t>(bytes, header + 9, 5);
    bytes[header + 14] = 5;
    bytes[header + 15] = 8;
    bytes[header + 16] = 9;
    index_t loaded;
    ASSERT_EQ(load_message(bytes, loaded), "");
    EXPECT_EQ(loaded.scalar_kind(), scalar_kind_t::f32_k);
    EXPECT_EQ(loaded.size(), 3u);
}

TEST(DenseStream, FixPre210MetadataTable) {
    // The index is the old code and the entry the new one. Codes 15 to 19 lie past the table and
    // must pass through unchanged, so 9 becomes 15 but 15 stays 15.
    std::uint8_t const renumbered[15] = {0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 17, 20, 21, 22, 23};
    for (std::uint8_t old = 0; old != 20; ++old) {
        std::byte bytes[64] = {};
        quorvex::index_dense_head_t head(bytes);
        head.version_major = 2;
        head.version_minor = 9;
        head.version_patch = 4;
        head.scalar_kind = old;
        head.key_kind = old;
        head.slot_kind = old;
        quorvex::fix_pre_2_10_metadata(head);
        std::uint8_t const expected = old <= 14 ? renumbered[old] : old;
        EXPECT_EQ(head.scalar_kind, expected);
        EXPECT_EQ(head.key_kind, expected);
        EXPECT_EQ(head.slot_kind, expected);
        // The version is raised to 2.10.0 with the codes. A second call then changes nothing,
        // where otherwise 5 would become 11 and then 20.
        EXPECT_EQ(head.version_minor, 10);
        EXPECT_EQ(head.version_patch, 0);
    }
    std::byte current[64] = {};
    quorvex::index_dense_head_t head(current);
    head.version_major = 2;
    head.version_minor = 10;
    head.scalar_kind = 5;
    quorvex::fix_pre_2_10_metadata(head);
    EXPECT_EQ(head.scalar_kind, 5) << "2.10 and later are left alone";
}

TEST(DenseStream, TruncationsReportTheStepTheyCut) {
    index_t index = make_index(4);
    add_vectors(index, 3);
    bytes_t const good = stream_of(index);
    layout_t const layout(good);
    struct case_t {
        std::size_t length;
        char const* message;
    };
    // The cuts fall inside a part, often one byte before its end: 63 of the 64 header bytes, 39 of
    // the 40 graph header bytes. 8 + 20 leaves one row and 4 bytes of the second, and levels + 3
    // leaves one level and half of the next.
    case_t const cases[] = {
        {0, "Failed to read 32-bit dimensions of the matrix"},
        {7, "Failed to read 32-bit dimensions of the matrix"},
        {8 + 20, "Failed to read vectors"},
        {layout.header + 63, "Failed to read the index"},
        {layout.graph + 39, "Failed to pull the header from the stream"},
        {layout.levels + 3, "Failed to pull nodes levels from the stream"},
        {layout.nodes + 142 + 70, "Failed to pull nodes from the stream"},
        {good.size() - 1, "Failed to pull nodes from the stream"},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(load_message(bytes_t(good.begin(), good.begin() + c.length)), c.message) << c.length;
    bytes_t longer = good;
    longer.resize(good.size() + 10, 0xAB);
    EXPECT_EQ(load_message(longer), "") << "bytes after the last node are ignored";
}

TEST(DenseStream, CutsAfterTheMatrixOfManyRowsReachTheirStep) {
    // Forty rows need more bytes of levels than any of these cuts leaves
    // after the matrix; each cut is still reported by the step that meets it.
    index_t index = make_index(4);
    add_vectors(index, 40);
    bytes_t const good = stream_of(index);
    layout_t const layout(good);
    struct case_t {
        std::size_t length;
        char const* message;
    };
    // Some of these cuts fall exactly between parts, where the part that follows is missing
    // altogether: layout.header leaves no header byte, while nodes - 1 leaves 79 of the 80 level
    // bytes.
    case_t const cases[] = {
        {layout.header, "Failed to read the index"},
        {layout.header + 10, "Failed to read the index"},
        {layout.graph, "Failed to pull the header from the stream"},
        {layout.graph + 20, "Failed to pull the header from the stream"},
        {layout.levels, "Failed to pull nodes levels from the stream"},
        {layout.levels + 3, "Failed to pull nodes levels from the stream"},
        {layout.nodes - 1, "Failed to pull nodes levels from the stream"},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(load_message(bytes_t(good.begin(), good.begin() + c.length)), c.message) << c.length;
}

TEST(DenseStream, MatrixWithMoreRowsThanNodesIsRefused) {
    index_t index = make_index(4);
    add_vectors(index, 3);
    bytes_t const good = stream_of(index);
    bytes_t bytes;
    bytes_t extra_row(16, 0x11);
    // Puts a fourth row after the three present, at 8 + 3 * 16 = 56, and the row count is raised
    // to match. The matrix then agrees with itself, and the mismatch shows when the graph header
    // says three nodes.
    bytes.insert(bytes.end(), good.begin(), good.begin() + 8 + 48);
    bytes.insert(bytes.end(), extra_row.begin(), extra_row.end());
    bytes.insert(bytes.end(), good.begin() + 8 + 48, good.end());
    write_at<std::uint32_t>(bytes, 0, 4);
    EXPECT_EQ(load_message(bytes), "Index size and the number of vectors doesn't match");
}

TEST(DenseStream, SaveToBufferNeedsExactlyTheLength) {
    index_t index = make_index(4);
    add_vectors(index, 5);
    std::size_t const length = index.serialized_length();
    // Four guard bytes follow the stream's room, but the call is told just `length`, so writing
    // past it would show as a changed 0xEE.
    bytes_t exact(length + 4, 0xEE);
    quorvex::serialization_result_t fits = index.save_to_buffer(exact.data(), length);
    EXPECT_EQ(message_of(fits.error), "");
    for (std::size_t i = length; i != length + 4; ++i)
        EXPECT_EQ(exact[i], 0xEE) << "bytes past the stream are untouched";
    bytes_t shorter(length - 1);
    quorvex::serialization_result_t refused = index.save_to_buffer(shorter.data(), shorter.size());
    EXPECT_EQ(message_of(refused.error), "Failed to serialize into stream");
}

TEST(DenseStream, GraphHeaderThatDoesNotFitHasItsOwnMessage) {
    index_t index = make_index(4);
    bytes_t buffer(100);
    quorvex::serialization_result_t refused = index.save_to_buffer(buffer.data(), 8 + 64 + 39);
    EXPECT_EQ(message_of(refused.error), "Failed to serialize the header into stream");
}

TEST(DenseStream, ValuesOutOfRangeAreRefusedBeforeUse) {
    index_t index = make_index(4);
    add_vectors(index, 30);
    bytes_t const good = stream_of(index);
    layout_t const layout(good);
    std::size_t const base_list = layout.nodes + 10;
    struct case_t {
        char const* name;
        std::size_t offset;
        std::uint64_t value;
        std::size_t width;
    };
    // Several values sit just past a limit: with 30 vectors the slots run from 0 to 29, so slot 30
    // is refused, and a base list has 32 places, so a count of 33 is. Cols of 20 no longer equals
    // 4 floats of 4 bytes.
    case_t const cases[] = {
        {"cols", 4, 20, 4},
        {"dimensions", layout.header + 33, 5, 8},
        {"entry slot", layout.graph + 32, 30, 8},
        {"top level", layout.graph + 24, 7, 8},
        {"negative level", layout.levels + 2 * 5, 0xFFFF, 2},
        {"huge level", layout.levels + 2 * 5, 0x7FFF, 2},
        {"record level", layout.nodes + 8, 1, 2},
        {"neighbour count", base_list, 33, 4},
        {"neighbour slot", base_list + 4, 30, 4},
        {"connectivity 1", layout.graph + 8, 1, 8},
        {"base below connectivity", layout.graph + 16, 8, 8},
        {"node count", layout.graph, std::uint64_t(1) << 40, 8},
    };
    for (case_t const& c : cases) {
        bytes_t bytes = good;
        // Copies the lowest `width` bytes, which on a little-endian machine come first in `value`.
        // Two bytes of 0xFFFF read back as the 16-bit level -1.
        std::memcpy(bytes.data() + c.offset, &c.value, c.width);
        std::string const message = load_message(bytes);
        EXPECT_NE(message, "") << c.name;
        index_t viewer;
        quorvex::serialization_result_t viewed =
            viewer.view(quorvex::memory_mapped_file_t(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
        EXPECT_NE(message_of(viewed.error), "") << c.name;
        EXPECT_TRUE(!viewer.graph() || !viewer.graph()->is_immutable()) << "a refused view keeps no bytes";
    }
}

TEST(DenseStream, NeighbourBelowTheListsLevelIsRefused) {
    // Find a node with a list on level 1 and point it at a level-0 node.
    index_t index = make_index(4, metric_kind_t::l2sq_k, {}, 256);
    add_vectors(index, 200);
    bytes_t bytes = stream_of(index);
    layout_t const layout(bytes);
    auto const& graph = *index.graph();
    // `record` follows the byte offset of the current node's record. Records grow with the level,
    // so the offset has to be summed node by node and can't be multiplied out.
    std::size_t record = layout.nodes, upper = 0, ground = 0;
    bool found_upper = false, found_ground = false;
    std::size_t upper_record = 0;
    for (std::size_t slot = 0; slot != graph.size(); ++slot) {
        quorvex::level_t const level = graph.node_at(slot).level();
        // The level 1 list must have an entry, because the test overwrites its first cell and
        // needs the load to check it.
        if (level >= 1 && !found_upper && graph.neighbours(graph.node_at(slot), 1).size() > 0)
            upper = slot, upper_record = record, found_upper = true;
        if (level == 0 && !found_ground)
            ground = slot, found_ground = true;
        record += graph.node_bytes(level);
    }
    ASSERT_TRUE(found_upper && found_ground);
    // Past the key and level, the base list and the count of the level 1 list lies that list's
    // first slot.
    std::size_t const first_upper_cell = upper_record + 10 + graph.base_list_bytes() + 4;
    // `ground` is a valid slot, so a range check passes; what is wrong is that a level-0 node has
    // no list on level 1.
    write_at<std::uint32_t>(bytes, first_upper_cell, static_cast<std::uint32_t>(ground));
    EXPECT_EQ(load_message(bytes), "File is corrupted: a neighbour is not a node of the list's level") << upper;
}

TEST(DenseStream, CountsThatClaimMoreThanTheStreamAreRefusedWithoutAllocating) {
    bytes_t bytes = stream_of(make_index(4));
    struct case_t {
        std::uint32_t rows, cols;
        char const* message;
    };
    // The first claim is nearly 2^64 bytes, more than any stream holds. The other two have a zero
    // factor, so the matrix takes 0 bytes and reading it succeeds; the refusal then comes from
    // comparing cols with the header's 16-byte vectors.
    case_t const cases[] = {
        {0xFFFFFFFF, 0xFFFFFFFF, "Failed to read vectors"},
        {0xFFFFFFFF, 0, "File is corrupted: the matrix's vector size doesn't match the header's dimensions and "
                        "scalar kind"},
        {0, 0xFFFFFFF0, "File is corrupted: the matrix's vector size doesn't match the header's dimensions and "
                        "scalar kind"},
    };
    for (case_t const& c : cases) {
        bytes_t changed = bytes;
        write_at(changed, 0, c.rows);
        write_at(changed, 4, c.cols);
        EXPECT_EQ(load_message(changed), c.message);
    }
    // Cols of 4 MiB and 2^20 dimensions of 4 bytes agree, so the size comparison passes and the
    // separate 1 MiB bound for an empty matrix is what refuses. With no rows the header starts at
    // byte 8, and its dimensions at 8 + 33.
    bytes_t wide_empty = bytes;
    write_at<std::uint32_t>(wide_empty, 4, 1u << 22);
    write_at<std::uint64_t>(wide_empty, 8 + 33, 1u << 20);
    EXPECT_EQ(load_message(wide_empty),
              "File is corrupted: an index without vectors can't have vectors of more than 1 MiB");
}

namespace {

/// Bytes of address space the process maps now, from /proc/self/status.
std::size_t mapped_bytes() {
    // Gives 0 when the file can't be opened or has no VmSize line, as on platforms without /proc.
    // The kernel reports kilobytes, hence the factor of 1024.
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    std::size_t kilobytes = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %zu kB", &kilobytes) == 1)
            break;
    std::fclose(status);
    return kilobytes * 1024;
}

} // namespace

TEST(DenseStream, AMemoryLimitWhileLoadingVectorsSaysSo) {
    if (sanitizers_forbid_address_limits)
        GTEST_SKIP() << "the sanitizers' allocators treat a mapping limit as a fatal error";
    // A matrix of 256 MiB of zeros (a sparse file), then nothing: the rows
    // are read, and their copies allocated, before any header.
    scratch_directory_t directory;
    std::string const path = directory.path("large.quorvex");
    std::uint32_t const rows = 65536, cols = 4096;
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::uint32_t const counts[2] = {rows, cols};
        ASSERT_EQ(std::fwrite(counts, sizeof counts, 1, file), 1u);
        std::fclose(file);
        std::filesystem::resize_file(path, 8 + std::uintmax_t(rows) * cols + 64);
    }
    // The statement runs in a child process, so the limit doesn't reach the other tests. It allows
    // 64 MiB beyond what is mapped, a quarter of the matrix. Exit code 2 means that the limit
    // couldn't be set, 1 that the load succeeded and 0 that it returned a message, which the
    // pattern then checks on stderr.
    EXPECT_EXIT(
        {
            index_t index = make_index(4);
            if (!limit_address_space(mapped_bytes() + (std::size_t(64) << 20)))
                std::_Exit(2);
            quorvex::serialization_result_t loaded = index.load(path.c_str());
            char const* const message = loaded.error.release();
            std::fprintf(stderr, "[%s]\n", message ? message : "");
            std::_Exit(message ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "\\[Out of memory while loading vectors\\]");
}

TEST(DenseStream, SaveToFileRoundTripsAndReportsAMissingDirectory) {
    scratch_directory_t directory;
    index_t index = make_index(4);
    add_vectors(index, 20);
    std::string const path = directory.path("index.quorvex");
    quorvex::serialization_result_t saved = index.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");
    EXPECT_EQ(read_file(path), stream_of(index));
    index_t loaded;
    quorvex::serialization_result_t loaded_result = loaded.load(path.c_str());
    ASSERT_EQ(message_of(loaded_result.error), "");
    EXPECT_EQ(loaded.size(), 20u);

    std::string const missing = directory.path("absent/index.quorvex");
    quorvex::serialization_result_t refused = index.save(missing.c_str());
    EXPECT_EQ(message_of(refused.error), std::strerror(ENOENT));
    quorvex::serialization_result_t unopened = loaded.load(missing.c_str());
    EXPECT_EQ(message_of(unopened.error), std::strerror(ENOENT));
}

TEST(DenseStreamSave, FailedWriteLeavesThePreviousFileByteIdentical) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    index_t first = make_index(4);
    add_vectors(first, 10);
    quorvex::serialization_result_t saved = first.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");
    bytes_t const previous = read_file(path);
    bytes_t const previous_digest = read_file(path + ".digest");

    index_t second = make_index(4);
    add_vectors(second, 40);
    // Fail inside the vectors, inside the levels and inside the last record.
    std::size_t const points[] = {100, 8 + 40 * 16 + 64 + 40 + 10, second.serialized_length() - 1};
    for (std::size_t point : points) {
        // A process-wide switch, where 0 turns the failure off. It is reset straight after the
        // save, before a failed check could leave it set for another test.
        quorvex::detail::replacing_file_fail_after_bytes = point;
        quorvex::serialization_result_t failed = second.save(path.c_str());
        quorvex::detail::replacing_file_fail_after_bytes = 0;
        EXPECT_EQ(message_of(failed.error), std::strerror(ENOSPC)) << point;
        EXPECT_EQ(read_file(path), previous) << point;
        EXPECT_EQ(read_file(path + ".digest"), previous_digest) << point;
        std::set<std::string> files;
        for (auto const& entry : std::filesystem::directory_iterator(directory.path("")))
            files.insert(entry.path().filename().string());
        EXPECT_EQ(files, (std::set<std::string>{"index.quorvex", "index.quorvex.digest"}))
            << "the temporary file is removed";
    }
    index_t loaded;
    quorvex::serialization_result_t reloaded = loaded.load(path.c_str());
    ASSERT_EQ(message_of(reloaded.error), "");
    EXPECT_EQ(loaded.size(), 10u);
}

TEST(DenseStreamSave, AFileSizeLimitGivesThePlatformsReasonAndKeepsThePreviousFile) {
    // The limit stops the stream inside its vectors (a buffered write fails
    // on the way) or only once the bytes are flushed at the end.
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    index_t first = make_index(4);
    add_vectors(first, 3);
    quorvex::serialization_result_t saved = first.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");
    bytes_t const previous = read_file(path);
    struct case_t {
        std::size_t vectors, limit;
    };
    case_t const cases[] = {{2000, 4096}, {20, 200}};
    for (case_t const& c : cases) {
        index_t second = make_index(4, quorvex::metric_kind_t::cos_k, {}, c.vectors);
        add_vectors(second, c.vectors);
        ASSERT_GT(second.serialized_length(), c.limit);
        // Declared outside the block so that it survives the limit, which covers the save alone
        // and not the reads and reports after it.
        quorvex::serialization_result_t failed;
        {
            file_size_limit_t const limit(c.limit);
            ASSERT_TRUE(limit.applied());
            failed = second.save(path.c_str());
        }
        EXPECT_EQ(message_of(failed.error), std::strerror(EFBIG)) << c.vectors;
        EXPECT_EQ(read_file(path), previous) << c.vectors;
    }
}

TEST(DenseStreamSave, SavingOverAViewedFileKeepsTheViewIntact) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    index_t index = make_index(4);
    add_vectors(index, 30);
    quorvex::serialization_result_t saved = index.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");
    index_t viewer;
    quorvex::serialization_result_t viewed = viewer.view(quorvex::memory_mapped_file_t(path.c_str()));
    ASSERT_EQ(message_of(viewed.error), "");
    std::vector<float> const query = vector_of(3, 4);
    std::vector<std::uint64_t> const before = keys_near(viewer, query.data(), 5);

    // Three other vectors under keys from 500 replace the file. Writing into the old file in place
    // would change the bytes that the viewer has mapped; a new file put in its place leaves them
    // alone.
    index_t other = make_index(4);
    add_vectors(other, 3, 500);
    quorvex::serialization_result_t replaced = other.save(path.c_str());
    ASSERT_EQ(message_of(replaced.error), "");
    EXPECT_EQ(keys_near(viewer, query.data(), 5), before) << "the mapping still holds the old bytes";
    quorvex::serialization_result_t resaved = viewer.save(path.c_str());
    ASSERT_EQ(message_of(resaved.error), "") << "a view can be saved over its own file";
    // The path last held the three vectors of `other`, so equality with the first index shows that
    // the save took its data from the mapping.
    EXPECT_EQ(read_file(path), stream_of(index));
}

TEST(DenseStreamSave, ReplacedFileKeepsItsPermissionBits) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    index_t index = make_index(4);
    quorvex::serialization_result_t saved = index.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");
    // Mode 0640, which differs from the 0644 that a umask of 022 commonly gives a new file. The
    // second save puts a new file in place, so it has to carry the old bits over.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    quorvex::serialization_result_t again = index.save(path.c_str());
    ASSERT_EQ(message_of(again.error), "");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
}

TEST(DenseStream, KeyTableOutOfMemoryFailsTheLoadOrViewInsteadOfLosingKeys) {
    index_t index = make_index(4);
    add_vectors(index, 100);
    bytes_t const bytes = stream_of(index);
    // Leaves no key table allocations while it lives and lifts the limit when it goes, even if the
    // block is left early.
    struct budget_t {
        budget_t() { quorvex::detail::key_table_allocations_left.store(0); }
        ~budget_t() { quorvex::detail::key_table_allocations_left.store(SIZE_MAX); }
    };
    for (bool const viewed : {false, true}) {
        SCOPED_TRACE(viewed ? "view" : "load");
        index_t target;
        std::string message;
        {
            budget_t const none_left;
            quorvex::serialization_result_t result =
                viewed ? target.view(quorvex::memory_mapped_file_t(const_cast<std::byte*>(
                                                                       reinterpret_cast<std::byte const*>(bytes.data())),
                                                                   bytes.size()))
                       : target.load_from_buffer(bytes.data(), bytes.size());
            message = message_of(result.error);
        }
        EXPECT_EQ(message, "Out of memory while rebuilding the key table");
        EXPECT_EQ(target.size(), 0u) << "a failed rebuild leaves the index empty, as any failed load";
        EXPECT_FALSE(target.contains(5));
        // Loading through the same object, after a failed load and after a failed view, shows that
        // neither left state behind that blocks it.
        ASSERT_EQ(load_message(bytes, target), "") << "the same index loads once memory is there";
        EXPECT_EQ(target.size(), 100u);
        for (std::uint64_t key = 0; key != 100; ++key)
            ASSERT_TRUE(target.contains(key)) << key;
    }
}
