#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/stream_test_support.hpp"

// The committed fixture locks the stream format: it must load with the content
// it was made from, and making that content again must save the same bytes.
// Set QUORVEX_WRITE_FIXTURES=1 to rewrite it after a deliberate format change.

using namespace stream_test;

TEST(StreamFixture, LoadsWithItsContent) {
    index_t index;
    quorvex::serialization_result_t loaded = index.load(fixture_path().c_str());
    ASSERT_EQ(message_of(loaded.error), "");
    EXPECT_EQ(index.size(), fixture_count - 1);
    EXPECT_EQ(index.dimensions(), fixture_dimensions);
    EXPECT_EQ(index.metric().metric_kind(), quorvex::metric_kind_t::cos_k);
    EXPECT_EQ(index.scalar_kind(), quorvex::scalar_kind_t::f32_k);
    EXPECT_EQ(index.config().connectivity, 4u);
    for (std::size_t i = 0; i != fixture_count; ++i) {
        std::uint64_t const key = fixture_first_key + i;
        if (key == fixture_removed_key) {
            EXPECT_FALSE(index.contains(key));
            continue;
        }
        std::vector<float> const expected = vector_of(i, fixture_dimensions);
        std::vector<float> got(fixture_dimensions);
        ASSERT_EQ(index.get(key, got.data()), 1u) << key;
        EXPECT_EQ(got, expected) << key;
        std::vector<std::uint64_t> const nearest = keys_near(index, expected.data(), 1);
        ASSERT_EQ(nearest.size(), 1u);
        std::vector<float> found(fixture_dimensions);
        ASSERT_EQ(index.get(nearest[0], found.data()), 1u);
        EXPECT_EQ(found, expected) << "the nearest entry to a stored vector is that vector (or a twin)";
    }
}

TEST(StreamFixture, MakingTheSameContentSavesTheSameBytes) {
    index_t const index = make_fixture_index();
    bytes_t const made = stream_of(index);
    char const* rewrite = std::getenv("QUORVEX_WRITE_FIXTURES");
    if (rewrite && std::string(rewrite) == "1")
        write_file(fixture_path(), made);
    EXPECT_EQ(made, read_file(fixture_path())) << "the stream format changed";
}
