#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/memory/io/digest_file.hpp"
#include "engine/memory/io/digest_file_testing.hpp"
#include "engine/memory/io/replacing_file.hpp"
#include "engine/memory/io/scratch_directory.hpp"
#include "engine/memory/io/stream_digest.hpp"

namespace quorvex = ostra::quorvex;

namespace {

std::string message_of(quorvex::error_t error) {
    char const* message = error.release();
    return message ? message : "";
}

/// Replaces the file at `path` by `bytes` the way a save does, digest included.
std::string save(std::string const& path, std::string const& bytes) {
    quorvex::replacing_file_t file(path.c_str());
    if (std::string opened = message_of(file.open()); !opened.empty())
        return opened;
    if (std::string written = message_of(file.write(bytes.data(), bytes.size())); !written.empty())
        return written;
    quorvex::digest_record_t record;
    quorvex::stream_digest_t digest;
    digest.update(bytes.data(), bytes.size());
    record.bytes = bytes.size();
    record.hash = digest.value();
    return message_of(quorvex::commit_with_digest(file, path.c_str(), record));
}

/// Whether the file at `path` is one its digest vouches for.
bool vouched_for(std::string const& path) {
    quorvex::digest_records_t records;
    if (quorvex::read_digest_file(path.c_str(), records) != quorvex::digest_file_state_t::read_k)
        return false;
    quorvex::digest_record_t record;
    return message_of(quorvex::digest_of_file(path.c_str(), record)).empty() && records.holds(record);
}

/// The commit step after which the child process ends.
int crash_step_ = 0;

void end_at_step_(int step) {
    if (step == crash_step_)
        ::_exit(0);
}

/// Runs a save of `bytes` over `path` in a child process that ends abruptly
/// right after commit step `step`, as a crash there would.
void save_crashing_after_step(std::string const& path, std::string const& bytes, int step) {
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        crash_step_ = step;
        quorvex::detail::digest_commit_step_hook = end_at_step_;
        save(path, bytes);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child ended at step " << step;
}

} // namespace

TEST(DigestFile, SaveWritesOneRecordThatReadsBack) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    ASSERT_EQ(save(path, "first version"), "");
    ASSERT_EQ(save(path, "second, longer version"), "");
    quorvex::digest_records_t records;
    ASSERT_EQ(quorvex::read_digest_file(path.c_str(), records), quorvex::digest_file_state_t::read_k);
    ASSERT_EQ(records.count, 1u) << "a finished save keeps only its own record";
    EXPECT_EQ(records.records[0].bytes, 22u);
    EXPECT_TRUE(vouched_for(path));
    directory.write("index.quorvex", "second, longer versioN");
    EXPECT_FALSE(vouched_for(path));
}

TEST(DigestFile, MalformedDigestsAreUnreadableAndAMissingOneAbsent) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    quorvex::digest_records_t records;
    EXPECT_EQ(quorvex::read_digest_file(path.c_str(), records), quorvex::digest_file_state_t::absent_k);
    std::string const good_record = "xxh64 0123456789abcdef 42\n";
    std::string const malformed[] = {
        "",
        "quorvex digest 1\n",                                   // no record
        "quorvex digest 2\n" + good_record,                     // a later version
        "Quorvex digest 1\n" + good_record,                     // wrong first line
        "quorvex digest 1\nxxh64 0123456789ABCDEF 42\n",        // upper-case digits
        "quorvex digest 1\nxxh64 0123456789abcde 42\n",         // 15 digits
        "quorvex digest 1\nxxh64 0123456789abcdef 042\n",       // leading zero
        "quorvex digest 1\nxxh64 0123456789abcdef 42",          // cut before the newline
        "quorvex digest 1\nxxh64 0123456789abcdef 99999999999999999999\n", // beyond 64 bits
        "quorvex digest 1\nsha256 0123456789abcdef 42\n",       // another hash
        "quorvex digest 1\n" + good_record + "trailing\n",
        [&] {
            std::string many = "quorvex digest 1\n";
            for (std::size_t i = 0; i != quorvex::digest_records_t::capacity + 1; ++i)
                many += good_record;
            return many;
        }(), // more records than a digest keeps
    };
    for (std::string const& text : malformed) {
        directory.write("index.quorvex.digest", text);
        EXPECT_EQ(quorvex::read_digest_file(path.c_str(), records), quorvex::digest_file_state_t::unreadable_k)
            << text;
        EXPECT_EQ(records.count, 0u);
    }
    // A pipe in the digest's place is refused without waiting for a writer.
    std::remove(directory.path("index.quorvex.digest").c_str());
    ASSERT_EQ(::mkfifo(directory.path("index.quorvex.digest").c_str(), 0600), 0);
    EXPECT_EQ(quorvex::read_digest_file(path.c_str(), records), quorvex::digest_file_state_t::unreadable_k);
    std::remove(directory.path("index.quorvex.digest").c_str());

    directory.write("index.quorvex.digest", "quorvex digest 1\n" + good_record);
    ASSERT_EQ(quorvex::read_digest_file(path.c_str(), records), quorvex::digest_file_state_t::read_k);
    EXPECT_EQ(records.records[0].hash, 0x0123456789abcdefull);
    EXPECT_EQ(records.records[0].bytes, 42u);
}

TEST(DigestFile, ACrashAtAnyStepLeavesAFileItsDigestVouchesFor) {
    struct crash_case_t {
        bool saved_before;
        int step;
        /// What is left at the path: the old version, the new one, or none.
        char const* expected;
        /// Whether a digest vouches for it; a first save interrupted after
        /// its file is committed leaves it without one, as older files are.
        bool digest;
    };
    crash_case_t const cases[] = {
        {true, 1, "old version", true},
        {true, 2, "the new version", true},
        {false, 1, nullptr, false},
        {false, 2, "the new version", false},
    };
    for (crash_case_t const& test : cases) {
        scratch_directory_t directory;
        std::string const path = directory.path("index.quorvex");
        if (test.saved_before) {
            ASSERT_EQ(save(path, "old version"), "");
        }
        save_crashing_after_step(path, "the new version", test.step);
        quorvex::digest_records_t records;
        quorvex::digest_file_state_t const state = quorvex::read_digest_file(path.c_str(), records);
        std::string const where = std::string(test.saved_before ? "over a saved file" : "first save") +
                                  ", crash after step " + std::to_string(test.step);
        if (!test.expected) {
            EXPECT_EQ(::access(path.c_str(), F_OK), -1) << where;
            continue;
        }
        quorvex::digest_record_t record;
        ASSERT_EQ(message_of(quorvex::digest_of_file(path.c_str(), record)), "") << where;
        EXPECT_EQ(record.bytes, std::string(test.expected).size()) << where;
        if (test.digest) {
            EXPECT_TRUE(vouched_for(path)) << where;
        } else {
            EXPECT_EQ(state, quorvex::digest_file_state_t::absent_k) << where;
        }
        // The next save settles the digest to the one record of the new file.
        ASSERT_EQ(save(path, "after the crash"), "") << where;
        EXPECT_TRUE(vouched_for(path)) << where;
        ASSERT_EQ(quorvex::read_digest_file(path.c_str(), records), quorvex::digest_file_state_t::read_k);
        EXPECT_EQ(records.count, 1u) << where;
    }
}

TEST(DigestFile, CrashesInARowKeepEveryRecordAVersionMayNeed) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    ASSERT_EQ(save(path, "v0"), "");
    // Each crash leaves its record beside those before it; whichever version
    // the path holds stays vouched for.
    save_crashing_after_step(path, "v1 committed", 2);
    save_crashing_after_step(path, "v2 not committed", 1);
    EXPECT_TRUE(vouched_for(path));
    quorvex::digest_records_t records;
    ASSERT_EQ(quorvex::read_digest_file(path.c_str(), records), quorvex::digest_file_state_t::read_k);
    EXPECT_EQ(records.count, 3u);
}
