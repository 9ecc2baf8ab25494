/*
 * Checks a file view object through its life: built from a path or from a caller's buffer, opened,
 * closed, moved and destroyed. The tests put their files in a scratch directory and compare the
 * view with the bytes written. An error that converts to true means failure, so EXPECT_FALSE on
 * open_if_not() asks for success. Most tests also count the process's descriptors before and
 * after, which turns a forgotten close into a plain number mismatch. The last two cover a file
 * longer than 32 bits can count and a mapping that the platform refuses.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "engine/memory/io/memory_mapped_file.hpp"
#include "engine/memory/io/scratch_directory.hpp"
#include "engine/memory/platform/address_space_limit.hpp"

using namespace ostra::quorvex;
// glibc declares a global `error_t` of its own, so ours is always qualified.
namespace quorvex = ostra::quorvex;

namespace {

/// Bytes that differ from position to position, so that a shifted or partial
/// view cannot compare equal.
std::string patterned_bytes(std::size_t count) {
    // The seed is fixed, so equal counts give equal bytes and a shorter result is a prefix of a
    // longer one.
    std::string bytes(count, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The byte comes
        // from bits 23 to 30, because the low bits of such a generator repeat after short periods.
        // The first state is 3554416254; shifted by 23 it is 423, and the cast keeps 167 of it.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

/// Open descriptors of this process, to show that no handle is left behind.
std::size_t open_descriptors() {
    // The iterator holds a descriptor of its own on the listed directory and counts it too. That
    // extra one is in every result, so compare two results and don't read one as an exact total.
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

bool view_equals(memory_mapped_file_t const& file, std::string const& bytes) {
    // The order matters: an unmapped file ends the test before its null data is read, and the size
    // check keeps memcmp within both ranges.
    return file && file.size() == bytes.size() && std::memcmp(file.data(), bytes.data(), bytes.size()) == 0;
}

} // namespace

TEST(MappedFile, OpeningFailuresLeaveNoHandleAndTheObjectUnchanged) {
    scratch_directory_t directory;
    std::string const missing_file_message = std::string("Opening file failed! (") + std::strerror(ENOENT) + ")";
    struct case_t {
        std::string path;
        std::string message;
    };
    // The two rows fail at different stages: the first has no file to open, while the second has a
    // file but no bytes to map.
    case_t const cases[] = {
        {directory.path("missing.quorvex"), missing_file_message},
        {directory.write("empty.quorvex", ""), "Mapping file failed!"},
    };
    for (case_t const& row : cases) {
        std::size_t const descriptors = open_descriptors();
        memory_mapped_file_t file(row.path.c_str());
        quorvex::error_t error = file.open_if_not();
        ASSERT_TRUE(error) << row.path;
        EXPECT_EQ(error.release(), row.message);
        EXPECT_FALSE(file);
        EXPECT_EQ(file.data(), nullptr);
        EXPECT_EQ(file.size(), 0u);
        // Both sides are char pointers, so this compares addresses, not text. The object is
        // expected to hand back the caller's own pointer, and the string behind it must therefore
        // outlive the object.
        EXPECT_EQ(file.path(), row.path.c_str());
        EXPECT_EQ(open_descriptors(), descriptors) << row.message;
    }
}

TEST(MappedFile, AnythingButARegularFileIsRefusedWithoutWaiting) {
    scratch_directory_t directory;
    std::string const fifo = directory.fifo("index.quorvex");
    std::string const folder = directory.path("folder.quorvex");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // A blocking open of a FIFO for reading waits until a writer arrives. The guard has to exist
    // before the loop opens the FIFO; when nothing waits, its destructor wakes the helper at once
    // and the 10 seconds are not spent.
    fifo_release_t const release(fifo, 10);
    // A directory can be opened for reading without an error, so its refusal has to come from a
    // look at the file type.
    for (std::string const& path : {fifo, folder}) {
        std::size_t const descriptors = open_descriptors();
        memory_mapped_file_t file(path.c_str());
        quorvex::error_t error = file.open_if_not();
        ASSERT_TRUE(error) << path;
        EXPECT_STREQ(error.release(), "Not a regular file") << path;
        EXPECT_FALSE(file);
        EXPECT_EQ(open_descriptors(), descriptors) << path;
    }
}

TEST(MappedFile, NothingIsOpenedBeforeOpenIfNot) {
    scratch_directory_t directory;
    std::string const path = directory.write("index.quorvex", "abc");
    // Counted after the file is written and before the object exists, so only the constructor
    // could change the number.
    std::size_t const descriptors = open_descriptors();
    memory_mapped_file_t file(path.c_str());
    EXPECT_FALSE(file);
    EXPECT_EQ(file.size(), 0u);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(MappedFile, ViewHoldsExactlyTheFileBytes) {
    scratch_directory_t directory;
    // The sizes sit around a 4096-byte page: one byte short of it, exactly one, and one byte into
    // the next. A mapping covers whole pages, so the reported size has to come from the file and
    // not from the pages mapped.
    for (std::size_t count : {1u, 4095u, 4096u, 4097u, 100000u}) {
        std::string const bytes = patterned_bytes(count);
        std::string const path = directory.write("index.quorvex", bytes);
        // The object ends with each round, before the next write truncates the same file. Reading
        // a mapping past the shortened end of its file would raise SIGBUS.
        memory_mapped_file_t file(path.c_str());
        EXPECT_FALSE(file.open_if_not()) << count;
        EXPECT_TRUE(view_equals(file, bytes)) << count;
    }
}

TEST(MappedFile, OpenIfNotOnMappedFileKeepsTheViewWithoutTouchingTheFile) {
    scratch_directory_t directory;
    std::string const bytes = patterned_bytes(5000);
    std::string const path = directory.write("index.quorvex", bytes);
    memory_mapped_file_t file(path.c_str());
    ASSERT_FALSE(file.open_if_not());
    std::byte* view = file.data();

    // Removing the name makes a second open by path impossible, while the mapped contents stay
    // until the last reference to the file goes.
    ASSERT_TRUE(std::filesystem::remove(path));
    std::size_t const descriptors = open_descriptors();
    EXPECT_FALSE(file.open_if_not()) << "the path is gone, so only a no-op can succeed";
    EXPECT_EQ(file.data(), view);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(view_equals(file, bytes)) << "a mapping outlives the file's name";
}

TEST(MappedFile, CloseReleasesTheMappingAndTheFileCanBeReopened) {
    scratch_directory_t directory;
    std::string const bytes = patterned_bytes(3000);
    std::string const path = directory.write("index.quorvex", bytes);
    std::size_t const descriptors = open_descriptors();
    memory_mapped_file_t file(path.c_str());
    // Several rounds show that close() returns the object to a state that opens again, and that no
    // round leaves a descriptor over.
    for (int round = 0; round != 3; ++round) {
        ASSERT_FALSE(file.open_if_not()) << round;
        EXPECT_TRUE(view_equals(file, bytes)) << round;
        file.close();
        EXPECT_FALSE(file);
        EXPECT_EQ(file.data(), nullptr);
        EXPECT_EQ(file.size(), 0u);
        EXPECT_EQ(file.path(), path.c_str()) << "the path stays for a reopen";
        EXPECT_EQ(open_descriptors(), descriptors) << round;
    }
    file.close();
    EXPECT_EQ(open_descriptors(), descriptors) << "closing twice is harmless";
}

TEST(MappedFile, DestructionClosesTheMapping) {
    scratch_directory_t directory;
    std::string const path = directory.write("index.quorvex", patterned_bytes(100));
    std::size_t const descriptors = open_descriptors();
    {
        // The inner scope runs the destructor before the final count, with no close() call to help
        // it.
        memory_mapped_file_t file(path.c_str());
        ASSERT_FALSE(file.open_if_not());
        EXPECT_EQ(open_descriptors(), descriptors + 1) << "the descriptor is kept while mapped";
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(MappedFile, BorrowedBufferIsNeverOpenedOrUnmapped) {
    std::string buffer = patterned_bytes(777);
    std::string const original = buffer;
    std::size_t const descriptors = open_descriptors();
    // This constructor takes a pointer and a size and no path. The bytes still belong to the
    // string, so the object may neither free nor unmap them.
    memory_mapped_file_t borrowed(reinterpret_cast<std::byte*>(buffer.data()), buffer.size());
    EXPECT_EQ(borrowed.path(), nullptr);
    EXPECT_TRUE(borrowed);
    EXPECT_EQ(borrowed.data(), reinterpret_cast<std::byte*>(buffer.data()));
    EXPECT_EQ(borrowed.size(), buffer.size());

    EXPECT_FALSE(borrowed.open_if_not());
    EXPECT_EQ(borrowed.data(), reinterpret_cast<std::byte*>(buffer.data()));
    EXPECT_EQ(borrowed.size(), buffer.size());
    EXPECT_EQ(open_descriptors(), descriptors);

    // Closing only forgets the pointer and the size. The comparison at the end reads the buffer
    // again, which would not work had its memory been released.
    borrowed.close();
    EXPECT_FALSE(borrowed);
    EXPECT_EQ(borrowed.data(), nullptr);
    EXPECT_EQ(borrowed.size(), 0u);
    EXPECT_FALSE(borrowed.open_if_not()) << "without a path there is nothing to open";
    EXPECT_FALSE(borrowed);
    EXPECT_EQ(buffer, original) << "the caller's bytes stay in place, untouched";
}

TEST(MappedFile, MoveTransfersEverythingAndEmptiesTheSource) {
    scratch_directory_t directory;
    std::string const first_bytes = patterned_bytes(2000);
    // These 300 bytes equal the first 300 of the other file, so it is the size check in
    // view_equals that tells the two views apart.
    std::string const second_bytes = patterned_bytes(300);
    std::string const first_path = directory.write("first.quorvex", first_bytes);
    std::string const second_path = directory.write("second.quorvex", second_bytes);
    std::size_t const descriptors = open_descriptors();

    memory_mapped_file_t source(first_path.c_str());
    ASSERT_FALSE(source.open_if_not());
    memory_mapped_file_t moved(std::move(source));
    EXPECT_FALSE(source);
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.path(), nullptr);
    EXPECT_EQ(moved.path(), first_path.c_str());
    EXPECT_TRUE(view_equals(moved, first_bytes));
    source.close();
    EXPECT_EQ(open_descriptors(), descriptors + 1) << "closing the emptied source closes nothing";
    EXPECT_TRUE(view_equals(moved, first_bytes));

    memory_mapped_file_t target(second_path.c_str());
    ASSERT_FALSE(target.open_if_not());
    EXPECT_EQ(open_descriptors(), descriptors + 2);
    // Two mappings are open here. The target has to give up its own before taking over the other,
    // which brings the count from two above the start to one.
    target = std::move(moved);
    EXPECT_EQ(open_descriptors(), descriptors + 1) << "assignment closes the mapping it replaces";
    EXPECT_FALSE(moved);
    EXPECT_EQ(moved.path(), nullptr);
    EXPECT_TRUE(view_equals(target, first_bytes));

    std::string buffer = "borrowed";
    // Replacing a mapped view by a borrowed one must also close the mapping, although the new view
    // has no descriptor to bring along.
    target = memory_mapped_file_t(reinterpret_cast<std::byte*>(buffer.data()), buffer.size());
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(view_equals(target, buffer));
    EXPECT_EQ(target.path(), nullptr);
}

TEST(MappedFile, FilesOfFourGibibytesAndMoreMapWhole) {
    scratch_directory_t directory;
    std::string const path = directory.path("large.quorvex");
    // The length is 4294967312; cut to 32 bits it would be 16.
    std::uint64_t const length = (std::uint64_t(1) << 32) + 16;
    int const descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    char const tail[] = "tail-of-file";
    // ftruncate sets the length without writing data, so the file stays sparse and its unwritten
    // part reads as zeros. The tail is 13 bytes with its terminator and starts at 2^32 + 3, so
    // only a mapping past 4 GiB reaches it.
    bool const made = ::ftruncate(descriptor, static_cast<off_t>(length)) == 0 &&
                      ::pwrite(descriptor, tail, sizeof(tail), static_cast<off_t>(length - sizeof(tail))) ==
                          static_cast<ssize_t>(sizeof(tail));
    ::close(descriptor);
    if (!made)
        GTEST_SKIP() << "the file system refuses a sparse file past 4 GiB";

    memory_mapped_file_t file(path.c_str());
    ASSERT_FALSE(file.open_if_not());
    ASSERT_EQ(file.size(), length) << "no 32-bit truncation of the length";
    EXPECT_EQ(file.data()[0], std::byte(0));
    EXPECT_EQ(std::memcmp(file.data() + length - sizeof(tail), tail, sizeof(tail)), 0);
}

TEST(MappedFile, AMappingRefusedByAMemoryLimitGivesThePlatformsReason) {
    if (sanitizers_forbid_address_limits)
        GTEST_SKIP() << "the sanitizers' allocators treat a mapping limit as a fatal error";
    scratch_directory_t directory;
    std::string const path = directory.path("large.quorvex");
    // A sparse file of 1 GiB, more than the limit below leaves room for.
    {
        // The file is created empty first because resize_file needs an existing one.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        std::filesystem::resize_file(path, std::uintmax_t(1) << 30);
    }
    // ENOMEM is what mmap reports when a mapping would exceed the address space limit.
    std::string const expected = std::string("View the map failed! (") + std::strerror(ENOMEM) + ")";
    // The statement runs in a child process, so the 512 MiB limit never reaches the test runner.
    // The child exits with 2 when the limit can't be set, 1 when the message or the object's state
    // is wrong, and 0 otherwise. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(
        {
            if (!limit_address_space(std::size_t(512) << 20))
                std::_Exit(2);
            memory_mapped_file_t file(path.c_str());
            quorvex::error_t error = file.open_if_not();
            char const* const message = error.release();
            std::fprintf(stderr, "[%s]\n", message ? message : "");
            std::_Exit(message && expected == message && !file ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
