#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

namespace detail {
struct exact_cells_deleter_t {
    void operator()(exact_offset_and_distance_t* cells) const noexcept {
        aligned_allocator_gt<exact_offset_and_distance_t>{}.deallocate(cells);
    }
};
} // namespace detail

using exact_cells_t = std::unique_ptr<exact_offset_and_distance_t[], detail::exact_cells_deleter_t>;

/// Owns the working buffer of one exact search. Row `query` lists, after the
/// search, that query's `wanted` closest cells in ascending distance first.
class exact_search_results_t {
  public:
    exact_search_results_t() noexcept = default;
    exact_search_results_t(exact_cells_t cells, std::size_t dataset_count,
                           std::size_t queries_count) noexcept;

    /// False when the working buffer could not be allocated.
    explicit operator bool() const noexcept { return cells_ != nullptr; }
    exact_offset_and_distance_t const* at(std::size_t query) const noexcept;
    exact_offset_and_distance_t* at(std::size_t query) noexcept;

  private:
    /// Two halves of dataset x queries cells: by dataset row, then by query row.
    exact_cells_t cells_;
    std::size_t dataset_count_ = 0;
    std::size_t queries_count_ = 0;
};

/// A read-only run of vectors: the first one's address, their count and the
/// bytes between consecutive vectors.
struct strided_vectors_t {
    void const* begin = nullptr;
    std::size_t count = 0;
    std::size_t stride = 0;

    void const* at(std::size_t index) const noexcept {
        return static_cast<unsigned char const*>(begin) + index * stride;
    }
};

/// Brute-force k-nearest-neighbour search: every query against every dataset
/// vector, on the calling thread, keeping nothing between calls.
class exact_search_t {
  public:
    /// `wanted` must not exceed `dataset.count`. The result is empty when its
    /// buffer of 16 bytes per (dataset vector, query) pair cannot be had.
    exact_search_results_t operator()(strided_vectors_t dataset, strided_vectors_t queries, std::size_t wanted,
                                      metric_punned_t const& metric) const noexcept;
};

} // namespace ostra::quorvex
