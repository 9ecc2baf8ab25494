/*
 * Exercises the file reader and writer against real files in a scratch directory. Both are built
 * from a path and touch the file once open() is called; each operation returns an error whose text
 * is compared, with an empty string meaning success. The cases cover round trips, short reads,
 * refused paths, zero lengths, truncation, use while closed, seeking and moves. Where a file's
 * size is checked after writing, the writer has been closed or destroyed first, so that its data
 * has reached the file.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/io/file_streams.hpp"
#include "engine/memory/io/scratch_directory.hpp"

using namespace ostra::quorvex;
// glibc declares a global `error_t` of its own, so ours is always qualified.
namespace quorvex = ostra::quorvex;

namespace {

// Turns the null message of a success into an empty string, so that callers can compare with ""
// and see the actual text when a check fails.
std::string message_of(quorvex::error_t error) {
    char const* message = error.release();
    return message ? message : "";
}

// Bytes that depend on their position, so that data read from the wrong offset tends to show:
// digits(12) is "012345678901".
std::string digits(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t index = 0; index != count; ++index)
        bytes[index] = static_cast<char>('0' + index % 10);
    return bytes;
}

} // namespace

TEST(FileStreams, WriteThenReadRoundTrip) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    // Blocks of uneven size, one of them a single byte and one above 64 KiB, 70073 bytes in total.
    std::vector<std::string> const blocks = {digits(8), digits(1), std::string(70000, '\x7f'), digits(64)};
    {
        output_file_t output(path.c_str());
        ASSERT_EQ(message_of(output.open()), "");
        EXPECT_TRUE(output.is_open());
        for (std::string const& block : blocks)
            ASSERT_EQ(message_of(output.write(block.data(), block.size())), "");
    }
    std::size_t total = 0;
    for (std::string const& block : blocks)
        total += block.size();
    EXPECT_EQ(std::filesystem::file_size(path), total) << "the writer flushed and closed when it ended";

    input_file_t input(path.c_str());
    ASSERT_EQ(message_of(input.open()), "");
    for (std::string const& block : blocks) {
        std::string read(block.size(), '\0');
        ASSERT_EQ(message_of(input.read(read.data(), read.size())), "");
        EXPECT_EQ(read, block);
    }
    // The blocks used up the file exactly, so one more byte is past the end.
    char extra = 0;
    EXPECT_EQ(message_of(input.read(&extra, 1)), "End of file reached!");
}

TEST(FileStreams, ShortReadAtTheEndGivesEndOfFile) {
    scratch_directory_t directory;
    struct case_t {
        std::size_t file_bytes;
        std::size_t first_read;
        std::size_t second_read; ///< 0 for none
    };
    // In turn: more than the file holds, an empty file, a first read that ends exactly at the end,
    // and a second read asking for 41 bytes when 40 are left.
    case_t const cases[] = {{10, 64, 0}, {0, 1, 0}, {10, 10, 1}, {100, 60, 41}};
    for (case_t const& row : cases) {
        std::string const path = directory.write("short.quorvex", digits(row.file_bytes));
        input_file_t input(path.c_str());
        ASSERT_EQ(message_of(input.open()), "");
        std::vector<char> buffer(row.first_read + row.second_read);
        std::string const first = message_of(input.read(buffer.data(), row.first_read));
        // Without a second read, the first one is the read expected to fail.
        std::string const last = row.second_read ? message_of(input.read(buffer.data(), row.second_read)) : first;
        EXPECT_EQ(last, "End of file reached!") << row.file_bytes << " bytes";
        if (row.second_read) {
            EXPECT_EQ(first, "") << "a read that fits succeeds";
        }
    }
}

TEST(FileStreams, OpeningFailuresGiveThePlatformText) {
    scratch_directory_t directory;
    // Expected texts come from strerror rather than literals, since their wording belongs to the
    // platform.
    std::string const missing = directory.path("missing.quorvex");
    std::string const inside_missing = directory.path("no-such-directory/index.quorvex");
    std::string const directory_itself = directory.path("");

    input_file_t reader(missing.c_str());
    EXPECT_EQ(message_of(reader.open()), std::strerror(ENOENT));
    EXPECT_FALSE(reader.is_open());

    // Opening for writing creates a file but not the directories above it.
    output_file_t nested(inside_missing.c_str());
    EXPECT_EQ(message_of(nested.open()), std::strerror(ENOENT));
    EXPECT_FALSE(nested.is_open());

    output_file_t onto_directory(directory_itself.c_str());
    EXPECT_EQ(message_of(onto_directory.open()), std::strerror(EISDIR));

    output_file_t unnamed(nullptr);
    EXPECT_EQ(message_of(unnamed.open()), std::strerror(EINVAL));
}

TEST(FileStreams, ReadingAnythingButARegularFileIsRefusedWithoutWaiting) {
    scratch_directory_t directory;
    // A plain blocking open of a FIFO for reading waits until some process opens it for writing,
    // so its type has to be found out without such an open. A directory can often be opened for
    // reading and would fail at the first read instead, yet it is to be refused by open() as well.
    std::string const fifo = directory.fifo("index.quorvex");
    std::string const folder = directory.path("");
    fifo_release_t const release(fifo, 10);
    for (std::string const& path : {fifo, folder}) {
        input_file_t reader(path.c_str());
        EXPECT_EQ(message_of(reader.open()), "Not a regular file") << path;
        EXPECT_FALSE(reader.is_open()) << path;
    }
}

TEST(FileStreams, ZeroLengthSucceedsWithoutEffect) {
    scratch_directory_t directory;
    std::string const path = directory.path("zero.quorvex");
    {
        output_file_t never_opened(path.c_str());
        // A length of zero succeeds even with a null buffer and a closed stream, where one byte
        // would give EBADF.
        EXPECT_EQ(message_of(never_opened.write(nullptr, 0)), "");
        input_file_t never_read(path.c_str());
        EXPECT_EQ(message_of(never_read.read(nullptr, 0)), "");
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing opened the file";

    {
        output_file_t output(path.c_str());
        ASSERT_EQ(message_of(output.open()), "");
        EXPECT_EQ(message_of(output.write(nullptr, 0)), "");
        EXPECT_EQ(message_of(output.write("ab", 2)), "");
        EXPECT_EQ(message_of(output.write(nullptr, 0)), "");
    }
    EXPECT_EQ(std::filesystem::file_size(path), 2u);

    input_file_t input(path.c_str());
    ASSERT_EQ(message_of(input.open()), "");
    char pair[2] = {};
    EXPECT_EQ(message_of(input.read(pair, 2)), "");
    // The two bytes are used up here, so asking for one more would report the end of the file.
    EXPECT_EQ(message_of(input.read(nullptr, 0)), "") << "even at the end of the file";
}

TEST(FileStreams, OpeningForWritingTruncatesAnExistingFile) {
    scratch_directory_t directory;
    std::string const path = directory.write("old.quorvex", digits(500));
    {
        // The new content is shorter than the old 500 bytes, so any remainder left behind would
        // show in the size.
        output_file_t output(path.c_str());
        ASSERT_EQ(message_of(output.open()), "");
        ASSERT_EQ(message_of(output.write("new", 3)), "");
    }
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
}

TEST(FileStreams, StreamsThatAreNotOpenRefuseData) {
    scratch_directory_t directory;
    std::string const path = directory.write("data.quorvex", digits(10));
    char byte = 0;
    output_file_t output(path.c_str());
    EXPECT_EQ(message_of(output.write("x", 1)), std::strerror(EBADF));
    input_file_t input(path.c_str());
    EXPECT_EQ(message_of(input.read(&byte, 1)), std::strerror(EBADF));
    ASSERT_EQ(message_of(input.open()), "");
    // After close() the reader behaves as one never opened.
    input.close();
    EXPECT_FALSE(input.is_open());
    EXPECT_EQ(message_of(input.read(&byte, 1)), std::strerror(EBADF));
    // The writer was never opened, so the existing content was not truncated.
    EXPECT_EQ(std::filesystem::file_size(path), 10u);
}

TEST(FileStreams, SeekAndMeasureLetAReaderProbeAnywhere) {
    scratch_directory_t directory;
    std::string const bytes = digits(100);
    std::string const path = directory.write("probe.quorvex", bytes);
    input_file_t input(path.c_str());
    ASSERT_EQ(message_of(input.open()), "");

    // Moves the position to 4, so that a measurement which failed to restore it would change the
    // next read.
    char head[4] = {};
    ASSERT_EQ(message_of(input.read(head, 4)), "");
    std::uint64_t length = 0;
    ASSERT_EQ(message_of(input.measure(length)), "");
    EXPECT_EQ(length, bytes.size());
    char next[3] = {};
    ASSERT_EQ(message_of(input.read(next, 3)), "");
    EXPECT_EQ(std::string(next, 3), bytes.substr(4, 3)) << "measuring keeps the position";

    char tail[20] = {};
    ASSERT_EQ(message_of(input.seek_to(90)), "");
    // Ten bytes remain from offset 90, so asking for 20 fails; after seeking back, the same ten
    // can be read in full.
    EXPECT_EQ(message_of(input.read(tail, 20)), "End of file reached!");
    ASSERT_EQ(message_of(input.seek_to(90)), "") << "seeking clears the end of file";
    ASSERT_EQ(message_of(input.read(tail, 10)), "");
    EXPECT_EQ(std::string(tail, 10), bytes.substr(90));

    input_file_t closed(path.c_str());
    EXPECT_EQ(message_of(closed.seek_to(0)), std::strerror(EBADF));
    EXPECT_EQ(message_of(closed.measure(length)), std::strerror(EBADF));
}

TEST(FileStreams, MoveTransfersTheOpenStream) {
    scratch_directory_t directory;
    std::string const path = directory.path("moved.quorvex");
    output_file_t source(path.c_str());
    ASSERT_EQ(message_of(source.open()), "");
    output_file_t target(std::move(source));
    // The moved-from writer is inspected on purpose: it must hold neither the stream nor the path,
    // which now belong to the target.
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(source.path(), nullptr);
    EXPECT_TRUE(target.is_open());
    EXPECT_EQ(message_of(target.write("abc", 3)), "");
    // The target lives until the test ends, so it is closed by hand before the size is checked and
    // the file is read.
    target.close();
    EXPECT_EQ(std::filesystem::file_size(path), 3u);

    input_file_t reader_source(path.c_str());
    ASSERT_EQ(message_of(reader_source.open()), "");
    // A null path is accepted at construction; move assignment then supplies the open stream.
    input_file_t reader(nullptr);
    reader = std::move(reader_source);
    EXPECT_FALSE(reader_source.is_open());
    char read[3] = {};
    EXPECT_EQ(message_of(reader.read(read, 3)), "");
    EXPECT_EQ(std::string(read, 3), "abc");
}
