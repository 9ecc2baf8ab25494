/*
 * Feeds known texts to a streaming hash and compares the results with fixed XXH64 values. The same
 * bytes go in cut into different piece sizes, since the result may depend only on the bytes and
 * their order.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "engine/memory/io/stream_digest.hpp"

namespace quorvex = ostra::quorvex;

namespace {

/// `count` bytes of the pattern (7i + 3) mod 256.
std::string pattern(std::size_t count) {
    std::string bytes(count, '\0');
    // Index 36 gives 255 and index 37 wraps to 6.
    for (std::size_t i = 0; i != count; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    return bytes;
}

struct digest_case_t {
    std::string bytes;
    /// XXH64, seed 0, as the reference tool `xxhsum -H1` prints it.
    std::uint64_t expected;
};

} // namespace

TEST(StreamDigest, MatchesTheReferenceHashHoweverTheBytesAreCut) {
    digest_case_t const cases[] = {
        {"", 0xef46db3751d8e999ull},
        {"abc", 0x44bc2cf5ad770999ull},
        {"The quick brown fox jumps over the lazy dog", 0x0b242d361fda71bcull},
        {pattern(37), 0xe32ef63802f5a3fdull},
        {pattern(100), 0xa61f8d4c170fe531ull},
        {pattern(1000), 0x5f235fa033f1a3fbull},
    };
    for (digest_case_t const& test : cases) {
        // XXH64 consumes 32-byte stripes, so 31 and 33 make pieces straddle the stripe borders,
        // while 4096 passes each text whole.
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(31), std::size_t(33), std::size_t(4096)}) {
            quorvex::stream_digest_t digest;
            // The last piece may be shorter: 100 bytes in pieces of 33 go as 33, 33, 33 and 1. The
            // empty text makes no call at all.
            for (std::size_t at = 0; at < test.bytes.size(); at += piece)
                digest.update(test.bytes.data() + at, std::min(piece, test.bytes.size() - at));
            EXPECT_EQ(digest.value(), test.expected) << test.bytes.size() << " bytes in pieces of " << piece;
            EXPECT_EQ(digest.bytes(), test.bytes.size());
        }
    }
}

TEST(StreamDigest, OneChangedByteChangesTheHash) {
    std::string bytes = pattern(1000);
    quorvex::stream_digest_t whole;
    whole.update(bytes.data(), bytes.size());
    // Index 31 ends the first stripe, and 999 lies in the 8 bytes left after 31 full stripes.
    for (std::size_t at : {std::size_t(0), std::size_t(31), std::size_t(500), std::size_t(999)}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        quorvex::stream_digest_t digest;
        digest.update(changed.data(), changed.size());
        EXPECT_NE(digest.value(), whole.value()) << at;
    }
}
