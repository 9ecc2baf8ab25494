#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/index_dense.hpp"
#include "random_vectors.hpp"

// The small fixtures the tests of the dense index share: an index of a
// built-in metric, the keys a search finds, an addition that must succeed,
// and the names those tests use, which `using namespace dense_test;` brings in.

namespace dense_test {

namespace quorvex = ostra::quorvex;
using quorvex::graph_config_t;
using quorvex::index_dense_config_t;
using quorvex::metric_kind_t;
using quorvex::metric_punned_t;
using quorvex::scalar_kind_t;
using index_t = quorvex::index_dense_t;
using test_support::random_vectors;

/// An index of `metric` over `dimensions` of `kind`, not yet reserved.
inline index_t make_index(std::size_t dimensions, index_dense_config_t config = {},
                          scalar_kind_t kind = scalar_kind_t::f32_k, metric_kind_t metric = metric_kind_t::l2sq_k) {
    index_t::state_result_t made = index_t::make(metric_punned_t::builtin(dimensions, metric, kind), config);
    EXPECT_FALSE(made.error) << made.error.release();
    return std::move(made.index);
}

/// Keys of a search's results, in rank order.
template <typename scalar_at>
std::vector<std::uint64_t> keys_near(index_t const& index, scalar_at const* query, std::size_t k) {
    index_t::search_result_t result = index.search(query, k);
    EXPECT_FALSE(result.error);
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i != result.size(); ++i)
        keys.push_back(result.key(i));
    return keys;
}

/// Expects an addition to have succeeded, naming its message otherwise.
inline void expect_added(quorvex::add_result_t result) {
    EXPECT_FALSE(result.error) << result.error.release();
}

} // namespace dense_test
