/*
 * Checks a lookup from error numbers to texts: the wording matches strerror, and a text's address
 * stays the same across later calls and across threads, so callers may keep the pointer.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/platform/platform_error_text.hpp"

using namespace ostra::quorvex;

TEST(PlatformErrorText, MatchesStrerrorForEveryKnownNumber) {
    for (int code : {0, EPERM, ENOENT, EIO, EBADF, EACCES, EISDIR, EINVAL, ENOSPC, EROFS, EOVERFLOW})
        EXPECT_STREQ(detail::platform_error_text(code), std::strerror(code)) << code;
}

TEST(PlatformErrorText, TextsAreStaticAndNeverOverwritten) {
    char const* missing = detail::platform_error_text(ENOENT);
    // The copy holds the wording and the pointer holds the address, so a text rewritten in place
    // would be noticed.
    std::string const saved = missing;
    for (int code = 0; code != 300; ++code) {
        (void)std::strerror(code);
        (void)detail::platform_error_text(code);
    }
    EXPECT_EQ(detail::platform_error_text(ENOENT), missing) << "one address per number";
    EXPECT_EQ(saved, missing) << "later calls leave an earlier text intact";
    EXPECT_STREQ(detail::platform_error_text(-1), "Unknown error");
    EXPECT_STREQ(detail::platform_error_text(100000), "Unknown error");
}

TEST(PlatformErrorText, ThreadsShareTheSameTexts) {
    constexpr int threads = 8;
    std::vector<char const*> seen(threads * 64);
    std::vector<std::thread> workers;
    for (int worker = 0; worker != threads; ++worker)
        workers.emplace_back([&, worker] {
            // Each worker fills its own 64 slots, so no lock is needed: worker 3 writes code 5 to
            // slot 197.
            for (int code = 0; code != 64; ++code)
                seen[worker * 64 + code] = detail::platform_error_text(code);
        });
    for (std::thread& worker : workers)
        worker.join();
    // Comparing pointers here asks for the same address, not merely equal wording.
    for (int worker = 0; worker != threads; ++worker)
        for (int code = 0; code != 64; ++code)
            ASSERT_EQ(seen[worker * 64 + code], detail::platform_error_text(code)) << worker << " " << code;
}
