/*
 * Wraps a flat index handle for tests, so that setup, error checks and release are not repeated in
 * each. The constructor creates and reserves the index, the methods call the flat interface and
 * report errors through the test framework, and the destructor frees the handle. Beside it stand a
 * shared vector generator and a helper for file names.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"
#include "random_vectors.hpp"

// A flat index of f32 vectors and the inputs the flat interface tests share.

namespace flat_test {

/// A flat index of f32 vectors, reserved for `capacity`, freed at the end of the test.
struct index_t {
    quorvex_index_t handle = nullptr;
    std::size_t dimensions = 0;

    index_t(std::size_t dims, std::size_t capacity, bool multi = false,
            quorvex_metric_kind_t metric = quorvex_metric_l2sq_k)
        : dimensions(dims) {
        quorvex_init_options_t options;
        // Options not set below must be zero and not stack garbage.
        std::memset(&options, 0, sizeof options);
        options.metric_kind = metric;
        options.scalar_kind = quorvex_scalar_f32_k;
        options.dimensions = dims;
        options.multi = multi;
        quorvex_error_t error = nullptr;
        handle = quorvex_init(&options, &error);
        // The fatal ASSERT form contains a return statement, which a constructor can't use that
        // way, so these checks are non-fatal.
        EXPECT_EQ(error, nullptr);
        quorvex_reserve(handle, capacity, &error);
        EXPECT_EQ(error, nullptr);
    }
    ~index_t() { quorvex_free(handle, nullptr); }
    // A copy would free the same handle a second time.
    index_t(index_t const&) = delete;
    index_t& operator=(index_t const&) = delete;

    void add(quorvex_key_t key, float const* vector) {
        quorvex_error_t error = nullptr;
        quorvex_add(handle, key, vector, quorvex_scalar_f32_k, &error);
        // Ends this method alone; the calling test runs on.
        ASSERT_EQ(error, nullptr) << error;
    }
    void remove(quorvex_key_t key) {
        quorvex_error_t error = nullptr;
        // A key may hold several vectors in a multi index, so more than one removal is fine.
        EXPECT_GE(quorvex_remove(handle, key, &error), 1u) << key;
        EXPECT_EQ(error, nullptr);
    }
    std::vector<quorvex_key_t> keys() const {
        quorvex_error_t error = nullptr;
        // A null array asks for the count alone. The index must not change before the second call
        // fills the list.
        std::vector<quorvex_key_t> listed(quorvex_keys(handle, nullptr, 0, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(quorvex_keys(handle, listed.data(), listed.size(), &error), listed.size());
        EXPECT_EQ(error, nullptr);
        return listed;
    }
    /// The f32 vectors of `key`, `count` at most.
    std::vector<float> get(quorvex_key_t key, std::size_t count = 1) const {
        std::vector<float> values(count * dimensions);
        quorvex_error_t error = nullptr;
        // Shrinks to what was found: 3 asked, 2 stored and 4 dimensions turn 12 floats into 8.
        values.resize(quorvex_get(handle, key, count, values.data(), quorvex_scalar_f32_k, &error) * dimensions);
        EXPECT_EQ(error, nullptr);
        return values;
    }
    std::vector<std::uint8_t> stream() const {
        quorvex_error_t error = nullptr;
        std::vector<std::uint8_t> bytes(quorvex_serialized_length(handle, &error));
        quorvex_save_buffer(handle, bytes.data(), bytes.size(), &error);
        EXPECT_EQ(error, nullptr);
        return bytes;
    }
};

using test_support::random_vectors;

// The process id keeps test processes running side by side apart. One name gives one path within a
// process, and no file is created or removed here.
inline std::string scratch_path(char const* name) {
    return ::testing::TempDir() + name + std::to_string(::getpid()) + ".quorvex";
}

} // namespace flat_test
