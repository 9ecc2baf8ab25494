#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/stream_test_support.hpp"
#include "fuzz/stream_exercise.hpp"

// Replays the inputs the stream fuzzer kept, and every truncation and every
// single-byte change of the committed fixture, through every stream reader.
// Nothing may crash, and every refusal must say why.

using namespace stream_test;

namespace {

struct expect_t {
    std::string input;
    void operator()(bool holds, char const* what) const { EXPECT_TRUE(holds) << what << " for " << input; }
};

void replay(bytes_t const& bytes, std::string const& name) {
    stream_exercise::exercise(bytes.data(), bytes.size(), expect_t{name});
}

} // namespace

TEST(StreamReplay, FuzzerCorpusNeverCrashes) {
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(QUORVEX_FUZZ_CORPUS_DIR)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.')
            continue;
        replay(read_file(entry.path().string()), entry.path().filename().string());
        ++files;
    }
    EXPECT_GT(files, 0u) << "the corpus directory holds the inputs to replay";
}

TEST(StreamReplay, EveryTruncationOfTheFixtureIsHandled) {
    bytes_t const fixture = read_file(fixture_path());
    ASSERT_FALSE(fixture.empty());
    for (std::size_t length = 0; length <= fixture.size(); ++length)
        replay(bytes_t(fixture.begin(), fixture.begin() + length), "truncation " + std::to_string(length));
}

TEST(StreamReplay, EverySingleByteFlipOfTheFixtureIsHandled) {
    bytes_t const fixture = read_file(fixture_path());
    ASSERT_FALSE(fixture.empty());
    // All bits flipped, and one low bit: a count or slot off by one.
    for (std::uint8_t pattern : {std::uint8_t(0xFF), std::uint8_t(0x01)})
        for (std::size_t offset = 0; offset != fixture.size(); ++offset) {
            bytes_t changed = fixture;
            changed[offset] ^= pattern;
            replay(changed, "flip at " + std::to_string(offset));
        }
}
