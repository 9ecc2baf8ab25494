#include "engine/metrics/exact_search.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "engine/metrics/exact_kernels.hpp"
#include "engine/metrics/metric_kernels.hpp"

namespace ostra::quorvex {

exact_search_results_t::exact_search_results_t(exact_cells_t cells, std::size_t wanted) noexcept
    : cells_(std::move(cells)), wanted_(wanted) {}

namespace {

using cell_t = exact_offset_and_distance_t;

/// Owns one block of the aligned allocator; null when it could not be had.
template <typename value_at> class owned_block_gt {
  public:
    explicit owned_block_gt(std::size_t count) noexcept : values_(aligned_allocator_gt<value_at>{}.allocate(count)) {}
    owned_block_gt(owned_block_gt const&) = delete;
    owned_block_gt& operator=(owned_block_gt const&) = delete;
    ~owned_block_gt() noexcept { aligned_allocator_gt<value_at>{}.deallocate(values_); }
    value_at* get() const noexcept { return values_; }

  private:
    value_at* values_;
};

/// The best cells of one query so far, at most `wanted`, as a heap whose top
/// is the cell that ranks last.
struct best_cells_t {
    cell_t* cells;
    std::size_t size;

    void offer(cell_t cell, std::size_t wanted) noexcept {
        if (size < wanted) {
            cells[size++] = cell;
            std::push_heap(cells, cells + size, &cell_ranks_before);
        } else if (cell_ranks_before(cell, cells[0])) {
            std::pop_heap(cells, cells + size, &cell_ranks_before);
            cells[size - 1] = cell;
            std::push_heap(cells, cells + size, &cell_ranks_before);
        }
    }
};

/// Rows of a panel measured through the batch or pair by pair.
constexpr std::size_t unblocked_panel_rows_ = 256;
/// Queries measured against a panel at once: their distances fill one tile.
constexpr std::size_t tile_queries_ = 64;

/// One share of the work: queries [first_query, last_query) against dataset
/// rows [first_row, last_row), into heaps of `wanted` cells per query.
struct share_t {
    std::size_t first_query, last_query, first_row, last_row;
    cell_t* cells;
    std::size_t* sizes;
};

struct search_plan_t {
    strided_vectors_t dataset, queries;
    std::size_t wanted;
    metric_punned_t const* metric;
    /// The blocked kernel, or null to measure through the metric.
    exact_kernel_t const* kernel;
    std::size_t elements;
};

/// Runs one share; false when its scratch could not be had.
bool run_share_(search_plan_t const& plan, share_t const& share) noexcept {
    exact_kernel_t const* const kernel = plan.kernel;
    std::size_t const panel_rows = kernel ? kernel->panel_rows(plan.elements) : unblocked_panel_rows_;
    owned_block_gt<unsigned char> const panel(kernel ? kernel->panel_bytes(plan.elements) : 1);
    owned_block_gt<void const*> const rows(panel_rows);
    owned_block_gt<void const*> const queries(tile_queries_);
    owned_block_gt<float> const distances(tile_queries_ * panel_rows);
    if (!panel.get() || !rows.get() || !queries.get() || !distances.get())
        return false;
    metric_punned_t const& metric = *plan.metric;
    for (std::size_t first = share.first_row; first < share.last_row; first += panel_rows) {
        std::size_t const count = std::min(panel_rows, share.last_row - first);
        for (std::size_t r = 0; r != count; ++r)
            rows.get()[r] = plan.dataset.at(first + r);
        if (kernel)
            kernel->pack(rows.get(), count, plan.elements, panel.get());
        for (std::size_t start = share.first_query; start < share.last_query; start += tile_queries_) {
            std::size_t const taken = std::min(tile_queries_, share.last_query - start);
            for (std::size_t q = 0; q != taken; ++q)
                queries.get()[q] = plan.queries.at(start + q);
            float* const tile = distances.get();
            if (kernel) {
                kernel->measure(panel.get(), count, queries.get(), taken, plan.elements, tile, panel_rows);
            } else if (metric.symmetric()) {
                // Swapping the pair gives the same bits, so each query runs
                // over the panel in one batch.
                for (std::size_t q = 0; q != taken; ++q)
                    metric.batch(queries.get()[q], rows.get(), count, tile + q * panel_rows);
            } else {
                for (std::size_t q = 0; q != taken; ++q)
                    for (std::size_t r = 0; r != count; ++r)
                        tile[q * panel_rows + r] = metric(rows.get()[r], queries.get()[q]);
            }
            for (std::size_t q = 0; q != taken; ++q) {
                std::size_t const query = start + q - share.first_query;
                best_cells_t best{share.cells + query * plan.wanted, share.sizes[query]};
                float const* const measured = tile + q * panel_rows;
                for (std::size_t r = 0; r != count; ++r)
                    best.offer({static_cast<std::uint32_t>(first + r), measured[r]}, plan.wanted);
                share.sizes[query] = best.size;
            }
        }
    }
    return true;
}

/// Queries of one share below which the dataset is split as well, so that
/// a few queries still occupy every thread.
constexpr std::size_t least_share_queries_ = 16;
/// Rows of one share below which splitting the dataset no longer pays.
constexpr std::size_t least_share_rows_ = 2048;
/// Threads started at most, whatever the caller asks for.
constexpr std::size_t most_threads_ = 1024;

} // namespace

exact_search_results_t exact_search_t::operator()(strided_vectors_t dataset, strided_vectors_t queries,
                                                  std::size_t wanted, metric_punned_t const& metric,
                                                  std::size_t threads) const noexcept {
    std::size_t const cells_count = queries.count * wanted;
    if (wanted != 0 && cells_count / wanted != queries.count)
        return {};
    // At least one cell, so that an empty search is told apart from a failed allocation.
    exact_cells_t cells(aligned_allocator_gt<cell_t>{}.allocate(cells_count ? cells_count : 1));
    if (!cells)
        return {};
    if (wanted == 0 || dataset.count == 0 || queries.count == 0)
        return {std::move(cells), wanted};

    search_plan_t plan{dataset, queries, wanted, &metric, nullptr, metric.dimensions()};
    if (metric.scalar_kind() == scalar_kind_t::b1x8_k)
        plan.elements = (plan.elements + 7) / 8;
    if (metric.kernel_slot() != kernel_slot_t::none_k) {
        exact_kernel_t const* const kernel = active_kernel_set().exact[static_cast<std::size_t>(metric.kernel_slot())];
        if (kernel && (kernel->max_elements == 0 || plan.elements <= kernel->max_elements))
            plan.kernel = kernel;
    }

    threads = std::min(std::max<std::size_t>(threads, 1), most_threads_);
    std::size_t const query_shares =
        std::max<std::size_t>(1, std::min(threads, queries.count / least_share_queries_));
    std::size_t const row_shares = std::max<std::size_t>(
        1, std::min(threads / query_shares, dataset.count / least_share_rows_));

    // With one share of the rows, each query's heap is its result row;
    // otherwise every share of the rows has heaps of its own, merged below.
    owned_block_gt<cell_t> const split_cells(row_shares > 1 ? row_shares * cells_count : 1);
    owned_block_gt<std::size_t> const sizes(row_shares * queries.count);
    if (!split_cells.get() || !sizes.get())
        return {};
    std::fill(sizes.get(), sizes.get() + row_shares * queries.count, std::size_t(0));
    cell_t* const heaps = row_shares > 1 ? split_cells.get() : cells.get();

    std::size_t const shares = query_shares * row_shares;
    owned_block_gt<share_t> const plan_shares(shares);
    owned_block_gt<bool> const done(shares);
    if (!plan_shares.get() || !done.get())
        return {};
    for (std::size_t s = 0; s != shares; ++s) {
        std::size_t const qs = s / row_shares, rs = s % row_shares;
        share_t& share = plan_shares.get()[s];
        share.first_query = queries.count * qs / query_shares;
        share.last_query = queries.count * (qs + 1) / query_shares;
        share.first_row = dataset.count * rs / row_shares;
        share.last_row = dataset.count * (rs + 1) / row_shares;
        share.cells = heaps + (rs * queries.count + share.first_query) * wanted;
        share.sizes = sizes.get() + rs * queries.count + share.first_query;
    }

    // Every share past the first gets a thread; a thread that cannot be
    // started leaves its share to the calling thread.
    owned_block_gt<std::thread> const workers(shares);
    if (!workers.get())
        return {};
    std::size_t started = 0;
    for (std::size_t s = 1; s < shares; ++s) {
        try {
            new (workers.get() + started) std::thread(
                [&plan, &plan_shares, &done, s] { done.get()[s] = run_share_(plan, plan_shares.get()[s]); });
            ++started;
        } catch (...) {
            done.get()[s] = run_share_(plan, plan_shares.get()[s]);
        }
    }
    done.get()[0] = run_share_(plan, plan_shares.get()[0]);
    for (std::size_t t = 0; t != started; ++t) {
        workers.get()[t].join();
        workers.get()[t].~thread();
    }
    for (std::size_t s = 0; s != shares; ++s)
        if (!done.get()[s])
            return {};

    for (std::size_t j = 0; j != queries.count; ++j) {
        cell_t* const row = cells.get() + j * wanted;
        if (row_shares > 1) {
            best_cells_t best{row, 0};
            for (std::size_t rs = 0; rs != row_shares; ++rs) {
                cell_t const* const part = heaps + (rs * queries.count + j) * wanted;
                for (std::size_t c = 0, size = sizes.get()[rs * queries.count + j]; c != size; ++c)
                    best.offer(part[c], wanted);
            }
        }
        std::sort_heap(row, row + wanted, &cell_ranks_before);
    }
    return {std::move(cells), wanted};
}

} // namespace ostra::quorvex
