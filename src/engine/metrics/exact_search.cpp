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
    for (std::size_t i = 0; i != dataset.count; ++i)
        for (std::size_t j = 0; j != queries.count; ++j)
            by_dataset[i * queries.count + j] = {static_cast<std::uint32_t>(i), metric(dataset.at(i), queries.at(j))};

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
