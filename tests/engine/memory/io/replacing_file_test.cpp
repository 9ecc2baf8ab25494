/*
 * Checks that a file is replaced only by a successful commit. Writes go to a temporary file beside
 * the target, so each test compares the target's contents, and often the number of directory
 * entries, after a commit, an abandoned write or a failure. The calls run in the order open,
 * write, commit.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "engine/memory/io/replacing_file.hpp"
#include "engine/memory/io/replacing_file_testing.hpp"
#include "engine/memory/io/scratch_directory.hpp"

namespace quorvex = ostra::quorvex;

namespace {

std::string contents(std::string const& path) {
    // A file that can't be opened reads as an empty string, the same as an empty file.
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::size_t entries(std::string const& directory) {
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(directory)) {
        (void)entry;
        ++count;
    }
    return count;
}

std::string message_of(quorvex::error_t error) {
    // A null message means success and becomes "", since a std::string can't be built from null.
    // Comparing with "" thus asks for success and shows the error text otherwise.
    char const* message = error.release();
    return message ? message : "";
}

} // namespace

TEST(ReplacingFile, CommitReplacesAndUncommittedWritesVanish) {
    scratch_directory_t directory;
    std::string const path = directory.write("file", "old bytes");
    {
        // The scope ends without a commit, so the destructor has to drop the temporary file.
        quorvex::replacing_file_t file(path.c_str());
        ASSERT_EQ(message_of(file.open()), "");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(file.temporary_path().rfind(path + ".tmp-", 0), 0u);
        ASSERT_EQ(message_of(file.write("new", 3)), "");
        EXPECT_EQ(contents(path), "old bytes") << "nothing changes before the commit";
    }
    EXPECT_EQ(contents(path), "old bytes");
    EXPECT_EQ(entries(directory.path("")), 1u) << "an abandoned temporary file is removed";

    quorvex::replacing_file_t file(path.c_str());
    ASSERT_EQ(message_of(file.open()), "");
    ASSERT_EQ(message_of(file.write("new", 3)), "");
    ASSERT_EQ(message_of(file.commit()), "");
    EXPECT_EQ(contents(path), "new");
    EXPECT_EQ(entries(directory.path("")), 1u);
}

TEST(ReplacingFile, FailuresKeepThePreviousFile) {
    scratch_directory_t directory;
    std::string const blocker = directory.write("plain", "x");
    // A path that goes through a plain file as if it were a directory gives ENOTDIR, already at
    // open().
    std::string const under = blocker + "/index";
    quorvex::replacing_file_t under_a_file(under.c_str());
    EXPECT_EQ(message_of(under_a_file.open()), std::strerror(ENOTDIR));

    std::filesystem::create_directory(directory.path("taken"));
    std::string const taken = directory.path("taken");
    // Opening and writing touch only the temporary file, so the directory in the way is not met
    // until the commit.
    quorvex::replacing_file_t over_a_directory(taken.c_str());
    ASSERT_EQ(message_of(over_a_directory.open()), "");
    ASSERT_EQ(message_of(over_a_directory.write("abc", 3)), "");
    EXPECT_EQ(message_of(over_a_directory.commit()), std::strerror(EISDIR));
    EXPECT_TRUE(std::filesystem::is_directory(taken));
    EXPECT_EQ(entries(directory.path("")), 2u) << "the temporary file went with the failure";

    std::string const path = directory.write("file", "kept");
    // The hook lets 2 bytes pass, so the write of 3 fails as if the disk were full. It is set back
    // to 0 afterwards because it outlives this object.
    quorvex::detail::replacing_file_fail_after_bytes = 2;
    quorvex::replacing_file_t full(path.c_str());
    ASSERT_EQ(message_of(full.open()), "");
    EXPECT_EQ(message_of(full.write("abc", 3)), std::strerror(ENOSPC));
    quorvex::detail::replacing_file_fail_after_bytes = 0;
    full.abandon();
    EXPECT_EQ(contents(path), "kept");
}
