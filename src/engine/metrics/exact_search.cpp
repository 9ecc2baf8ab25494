#include "engine/metrics/exact_search.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace ostra::quorvex {

exact_search_results_t::exact_search_results_t(exact_cells_t cells,
                                               std::size_t dataset_count, std::size_t queries_count) noexcept
    : cells_(std::move(cells)), dataset_count_(dataset_count), queries_count_(queries_count) {}

exact_offset_and_distance_t const* exact_search_results_t::at(std::size_t query) const noexcept {
    return cells_.get() + dataset_count_ * queries_count_ + query * dataset_count_;
}

exact_offset_and_distance_t* exact_search_results_t::at(std::size_t query) noexcept {
    return cells_.get() + dataset_count_ * queries_count_ + query * dataset_count_;
}

namespace {

/// Moves the first cell of the smallest distance to the front; ties go to the
/// lowest position.
void select_best_(exact_offset_and_distance_t* row, std::size_t count) noexcept {
    std::size_t best = 0;
    for (std::size_t i = 1; i < count; ++i)
        if (smaller_distance(row[i], row[best]))
            best = i;
    if (best != 0)
        std::swap(row[0], row[best]);
}

/// Vectors measured by one batch call: enough to fill the widest kernels
/// twice over, few enough that a block of rows stays in cache while every
/// query passes over it.
constexpr std::size_t block_vectors_ = 64;

/// Fills the first half of the buffer: cell (i, j) is dataset vector i against query j.
void measure_(strided_vectors_t dataset, strided_vectors_t queries, metric_punned_t const& metric,
              exact_offset_and_distance_t* by_dataset) noexcept {
    void const* addresses[block_vectors_];
    float distances[block_vectors_];
    if (metric.symmetric()) {
        // Swapping the pair gives the same bits, so each query runs over a
        // block of dataset vectors in one batch.
        for (std::size_t first = 0; first < dataset.count; first += block_vectors_) {
            std::size_t const rows = std::min(block_vectors_, dataset.count - first);
            for (std::size_t k = 0; k != rows; ++k)
                addresses[k] = dataset.at(first + k);
            for (std::size_t j = 0; j != queries.count; ++j) {
                metric.batch(queries.at(j), addresses, rows, distances);
                for (std::size_t k = 0; k != rows; ++k)
                    by_dataset[(first + k) * queries.count + j] = {static_cast<std::uint32_t>(first + k),
                                                                   distances[k]};
            }
        }
        return;
    }
    // The dataset vector goes first, as the metric is defined.
    for (std::size_t i = 0; i != dataset.count; ++i)
        for (std::size_t first = 0; first < queries.count; first += block_vectors_) {
            std::size_t const columns = std::min(block_vectors_, queries.count - first);
            for (std::size_t k = 0; k != columns; ++k)
                addresses[k] = queries.at(first + k);
            metric.batch(dataset.at(i), addresses, columns, distances);
            for (std::size_t k = 0; k != columns; ++k)
                by_dataset[i * queries.count + first + k] = {static_cast<std::uint32_t>(i), distances[k]};
        }
}

} // namespace

exact_search_results_t exact_search_t::operator()(strided_vectors_t dataset, strided_vectors_t queries,
                                                  std::size_t wanted, metric_punned_t const& metric) const noexcept {
    std::size_t const pairs = dataset.count * queries.count;
    if (dataset.count != 0 && pairs / dataset.count != queries.count)
        return {};
    if (pairs > std::numeric_limits<std::size_t>::max() / 2)
        return {};
    // At least one cell, so that an empty search is told apart from a failed allocation.
    exact_cells_t cells(aligned_allocator_gt<exact_offset_and_distance_t>{}.allocate(pairs ? 2 * pairs : 1));
    if (!cells)
        return {};

    exact_offset_and_distance_t* const by_dataset = cells.get();
    measure_(dataset, queries, metric, by_dataset);

    exact_offset_and_distance_t* const by_query = by_dataset + pairs;
    for (std::size_t i = 0; i != dataset.count; ++i)
        for (std::size_t j = 0; j != queries.count; ++j)
            by_query[j * dataset.count + i] = by_dataset[i * queries.count + j];

    for (std::size_t j = 0; j != queries.count; ++j) {
        exact_offset_and_distance_t* const row = by_query + j * dataset.count;
        if (wanted <= 1)
            select_best_(row, dataset.count);
        else
            std::partial_sort(row, row + wanted, row + dataset.count, &smaller_distance);
    }
    return {std::move(cells), dataset.count, queries.count};
}

} // namespace ostra::quorvex
