#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/index_dense.hpp"

// Building small indexes deterministically and taking their saved streams
// apart, for the tests of saving, loading, viewing and probing.

namespace stream_test {

namespace quorvex = ostra::quorvex;
using index_t = quorvex::index_dense_t;
using bytes_t = std::vector<std::uint8_t>;

/// An index of `dimensions` f32 values with the given metric and shape,
/// reserved for `capacity` vectors and one thread, so that its insertions
/// draw the same levels on every machine.
inline index_t make_index(std::size_t dimensions, quorvex::metric_kind_t metric = quorvex::metric_kind_t::cos_k,
                          quorvex::index_dense_config_t config = {}, std::size_t capacity = 64,
                          quorvex::scalar_kind_t kind = quorvex::scalar_kind_t::f32_k) {
    index_t::state_result_t made =
        index_t::make(quorvex::metric_punned_t::builtin(dimensions, metric, kind), config);
    EXPECT_FALSE(made.error) << made.error.release();
    index_t index = std::move(made.index);
    EXPECT_TRUE(index.try_reserve({capacity, 1, 1}));
    return index;
}

/// Component `d` of deterministic vector `i`: small integers plus a half,
/// never an all-zero vector, the same on every platform.
inline float component(std::size_t i, std::size_t d) {
    return static_cast<float>(static_cast<int>((i * 7 + d * 13 + i * d) % 17) - 8) + 0.5f;
}

inline std::vector<float> vector_of(std::size_t i, std::size_t dimensions) {
    std::vector<float> values(dimensions);
    for (std::size_t d = 0; d != dimensions; ++d)
        values[d] = component(i, d);
    return values;
}

/// Adds vectors 0 .. count - 1 under keys first_key + i.
inline void add_vectors(index_t& index, std::size_t count, std::uint64_t first_key = 0) {
    for (std::size_t i = 0; i != count; ++i) {
        std::vector<float> const values = vector_of(i, index.dimensions());
        quorvex::add_result_t added = index.add(first_key + i, values.data());
        ASSERT_FALSE(added.error) << added.error.release();
    }
}

/// The committed fixture's content: 40 cosine vectors of 8 f32 values under
/// keys 1000 .. 1039, connectivity 4, key 1007 removed.
inline constexpr std::size_t fixture_count = 40;
inline constexpr std::size_t fixture_dimensions = 8;
inline constexpr std::uint64_t fixture_first_key = 1000;
inline constexpr std::uint64_t fixture_removed_key = 1007;

inline index_t make_fixture_index() {
    quorvex::index_dense_config_t config;
    config.connectivity = 4;
    index_t index = make_index(fixture_dimensions, quorvex::metric_kind_t::cos_k, config);
    add_vectors(index, fixture_count, fixture_first_key);
    quorvex::change_result_t removed = index.remove(fixture_removed_key);
    EXPECT_FALSE(removed.error) << removed.error.release();
    EXPECT_EQ(removed.changed_count, 1u);
    return index;
}

inline std::string fixture_path() { return std::string(QUORVEX_FIXTURES_DIR) + "/cosine_f32_40_one_removed.quorvex"; }

inline bytes_t read_file(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline void write_file(std::string const& path, bytes_t const& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(stream.good()) << "could not write " << path;
}

/// The stream of `index`, through the buffer writer.
inline bytes_t stream_of(index_t const& index) {
    bytes_t bytes(index.serialized_length());
    quorvex::serialization_result_t saved = index.save_to_buffer(bytes.data(), bytes.size());
    EXPECT_FALSE(saved.error) << saved.error.release();
    return bytes;
}

template <typename value_at> value_at read_at(bytes_t const& bytes, std::size_t offset) {
    value_at value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

template <typename value_at> void write_at(bytes_t& bytes, std::size_t offset, value_at value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

/// Where the parts of a stream with 32-bit matrix counts lie.
struct layout_t {
    std::size_t rows = 0, cols = 0;
    std::size_t header = 0;     ///< offset of the dense header
    std::size_t graph = 0;      ///< offset of the graph header
    std::size_t levels = 0;     ///< offset of the levels array
    std::size_t nodes = 0;      ///< offset of the first node record
    std::size_t node_count = 0; ///< from the graph header

    explicit layout_t(bytes_t const& bytes) {
        rows = read_at<std::uint32_t>(bytes, 0);
        cols = read_at<std::uint32_t>(bytes, 4);
        header = 8 + rows * cols;
        graph = header + 64;
        node_count = read_at<std::uint64_t>(bytes, graph);
        levels = graph + 40;
        nodes = levels + 2 * node_count;
    }
};

/// The message of a refused result, or "" on success.
inline std::string message_of(quorvex::error_t& error) {
    char const* message = error.release();
    return message ? message : "";
}

/// Keys of the k nearest entries to `query`.
inline std::vector<std::uint64_t> keys_near(index_t const& index, float const* query, std::size_t k) {
    index_t::search_result_t found = index.search(query, k);
    EXPECT_FALSE(found.error);
    found.error.dismiss();
    std::vector<std::uint64_t> keys(found.size());
    std::vector<float> distances(found.size());
    keys.resize(found.dump_to(keys.data(), distances.data()));
    return keys;
}

} // namespace stream_test
