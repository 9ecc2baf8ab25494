#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/memory/aligned_allocator.hpp"
#include "engine/metrics/distance_order.hpp"
#include "engine/metrics/metric_punned.hpp"

namespace ostra::quorvex {

/// One result cell: a dataset position and its distance to a query.
struct exact_offset_and_distance_t {
    /// Position of the dataset vector, low 32 bits.
    std::uint32_t offset;
    float distance;
};

static_assert(sizeof(exact_offset_and_distance_t) == 8, "result cells are 8 bytes");

/// Strictly smaller distance, NaN after every number. Offsets take no part.
inline bool smaller_distance(exact_offset_and_distance_t const& a, exact_offset_and_distance_t const& b) noexcept {
    return ranks_before(a.distance, b.distance);
}

/// The order of exact results: by distance (ranks_before: NaN after every
/// number), then equal distances (zeros of both signs among them, and NaNs)
/// by position. It is total over the cells of one query, so the best cells do
/// not depend on the order in which the dataset is visited or on how it is
/// split between threads.
inline bool cell_ranks_before(exact_offset_and_distance_t const& a, exact_offset_and_distance_t const& b) noexcept {
    if (ranks_before(a.distance, b.distance))
        return true;
    if (ranks_before(b.distance, a.distance))
        return false;
    return a.offset < b.offset;
}

namespace detail {
struct exact_cells_deleter_t {
    void operator()(exact_offset_and_distance_t* cells) const noexcept {
        aligned_allocator_gt<exact_offset_and_distance_t>{}.deallocate(cells);
    }
};
} // namespace detail

using exact_cells_t = std::unique_ptr<exact_offset_and_distance_t[], detail::exact_cells_deleter_t>;

/// The answer of one exact search: row `query` lists that query's `wanted`
/// closest cells, in the order of `cell_ranks_before`.
class exact_search_results_t {
  public:
    exact_search_results_t() noexcept = default;
    exact_search_results_t(exact_cells_t cells, std::size_t wanted) noexcept;

    /// False when the search could not have its memory.
    explicit operator bool() const noexcept { return cells_ != nullptr; }
    exact_offset_and_distance_t const* at(std::size_t query) const noexcept { return cells_.get() + query * wanted_; }
    exact_offset_and_distance_t* at(std::size_t query) noexcept { return cells_.get() + query * wanted_; }

  private:
    /// Queries x wanted cells, query after query.
    exact_cells_t cells_;
    std::size_t wanted_ = 0;
};

/// A read-only run of vectors: the first one's address, their count and the
/// bytes between consecutive vectors; or, when `table` is set, the `count`
/// addresses it lists, for vectors that lie apart (an index's stored ones).
struct strided_vectors_t {
    void const* begin = nullptr;
    std::size_t count = 0;
    std::size_t stride = 0;
    void const* const* table = nullptr;

    void const* at(std::size_t index) const noexcept {
        return table ? table[index] : static_cast<unsigned char const*>(begin) + index * stride;
    }
};

/// The answer of one exact radius search: every cell within the radius of
/// each query, query after query, each query's in the order of
/// `cell_ranks_before`.
class exact_radius_results_t {
  public:
    exact_radius_results_t() noexcept = default;
    exact_radius_results_t(std::vector<exact_offset_and_distance_t> cells, std::vector<std::size_t> starts) noexcept
        : cells_(std::move(cells)), starts_(std::move(starts)) {}

    /// False when the search could not have its memory.
    explicit operator bool() const noexcept { return !starts_.empty(); }
    /// The cells of `query`, `count(query)` of them.
    exact_offset_and_distance_t const* at(std::size_t query) const noexcept { return cells_.data() + starts_[query]; }
    exact_offset_and_distance_t* at(std::size_t query) noexcept { return cells_.data() + starts_[query]; }
    std::size_t count(std::size_t query) const noexcept { return starts_[query + 1] - starts_[query]; }
    /// Cells of every query together.
    std::size_t total() const noexcept { return cells_.size(); }

  private:
    std::vector<exact_offset_and_distance_t> cells_;
    /// One more than the queries: query j's cells are [starts_[j], starts_[j + 1]).
    std::vector<std::size_t> starts_;
};

/// Brute-force k-nearest-neighbour search: every query against every dataset
/// vector, the dataset vector as the metric's first argument, keeping nothing
/// between calls.
///
/// Built-in metrics with a blocked kernel in the active kernel set run it over
/// panels of dataset rows packed once per panel; the others measure a panel
/// through the metric's batch (symmetric metrics) or pair by pair. Each query
/// keeps only its best `wanted` cells, so the memory is queries x wanted
/// cells plus one panel per thread, whatever the dataset size.
class exact_search_t {
  public:
    /// `wanted` must not exceed `dataset.count`. The work is split between
    /// `threads` threads (the calling one among them; 0 counts as 1, and at
    /// most 1024 run) without changing the answer. The result is empty when
    /// its memory cannot be had.
    exact_search_results_t operator()(strided_vectors_t dataset, strided_vectors_t queries, std::size_t wanted,
                                      metric_punned_t const& metric, std::size_t threads = 1) const noexcept;

    /// Every dataset vector within `radius` of each query (distance <=
    /// `radius`, so a NaN distance or radius keeps nothing), measured and
    /// shared out between threads as above, and ordered by
    /// `cell_ranks_before`. Memory is the cells kept (twice, while they are
    /// gathered) plus one panel per thread. The result is empty when that
    /// memory cannot be had.
    exact_radius_results_t within(strided_vectors_t dataset, strided_vectors_t queries, float radius,
                                  metric_punned_t const& metric, std::size_t threads = 1) const noexcept;
};

} // namespace ostra::quorvex
