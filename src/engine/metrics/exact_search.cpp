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

    /// Offers the cells of dataset rows [first, first + count), whose
    /// positions come after every cell held: once the heap is full, such a
    /// cell enters exactly when its distance ranks before the top's, a test
    /// the run mostly fails.
    void offer_rising(std::size_t first, float const* measured, std::size_t count, std::size_t wanted) noexcept {
        std::size_t r = 0;
        for (; r != count && size < wanted; ++r)
            offer({static_cast<std::uint32_t>(first + r), measured[r]}, wanted);
        for (; r != count; ++r)
            if (ranks_before(measured[r], cells[0].distance))
                offer({static_cast<std::uint32_t>(first + r), measured[r]}, wanted);
    }
};

/// Rows of a panel measured through the batch or pair by pair.
constexpr std::size_t unblocked_panel_rows_ = 256;
/// Queries measured against a panel at once: their distances fill one tile.
constexpr std::size_t tile_queries_ = 64;

/// One share of the work: queries [first_query, last_query) against dataset
/// rows [first_row, last_row).
struct share_t {
    std::size_t first_query, last_query, first_row, last_row;
};

struct search_plan_t {
    strided_vectors_t dataset, queries;
    metric_punned_t const* metric;
    /// The blocked kernel, or null to measure through the metric.
    exact_kernel_t const* kernel;
    std::size_t elements;
};

/// The plan of a search over `dataset` and `queries` in `metric`, with the
/// blocked kernel of the active set when there is one for the vectors.
search_plan_t plan_for_(strided_vectors_t dataset, strided_vectors_t queries, metric_punned_t const& metric) noexcept {
    search_plan_t plan{dataset, queries, &metric, nullptr, metric.dimensions()};
    if (metric.scalar_kind() == scalar_kind_t::b1x8_k)
        plan.elements = (plan.elements + 7) / 8;
    if (metric.kernel_slot() != kernel_slot_t::none_k) {
        exact_kernel_t const* const kernel = active_kernel_set().exact[static_cast<std::size_t>(metric.kernel_slot())];
        if (kernel && (kernel->max_elements == 0 || plan.elements <= kernel->max_elements))
            plan.kernel = kernel;
    }
    return plan;
}

/// Measures one share, panel by panel and tile by tile, handing every
/// tile row to `collect(query, first_row, distances, count)`: the
/// distances of dataset rows [first_row, first_row + count) to `query`.
/// False when its scratch could not be had or `collect` answered false.
template <typename collect_at>
bool run_share_(search_plan_t const& plan, share_t const& share, collect_at&& collect) noexcept {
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
            for (std::size_t q = 0; q != taken; ++q)
                if (!collect(start + q, first, tile + q * panel_rows, count))
                    return false;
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

/// How the work is cut: `query_shares` runs of queries times `row_shares`
/// runs of dataset rows, share s taking query run s / row_shares and row
/// run s % row_shares.
struct split_t {
    std::size_t query_shares, row_shares;

    std::size_t shares() const noexcept { return query_shares * row_shares; }
    share_t share(std::size_t s, std::size_t queries, std::size_t rows) const noexcept {
        std::size_t const qs = s / row_shares, rs = s % row_shares;
        return {queries * qs / query_shares, queries * (qs + 1) / query_shares, rows * rs / row_shares,
                rows * (rs + 1) / row_shares};
    }
};

split_t split_for_(std::size_t threads, std::size_t queries, std::size_t rows) noexcept {
    threads = std::min(std::max<std::size_t>(threads, 1), most_threads_);
    std::size_t const query_shares = std::max<std::size_t>(1, std::min(threads, queries / least_share_queries_));
    std::size_t const row_shares =
        std::max<std::size_t>(1, std::min(threads / query_shares, rows / least_share_rows_));
    return {query_shares, row_shares};
}

/// Runs `run(s)` for every share s, each past the first on a thread of its
/// own (a thread that cannot be started leaves its share to the calling
/// thread); false when any share answered false or the threads' table
/// could not be had.
template <typename run_at> bool run_shares_(std::size_t shares, run_at&& run) noexcept {
    owned_block_gt<std::thread> const workers(shares);
    owned_block_gt<bool> const done(shares);
    if (!workers.get() || !done.get())
        return false;
    std::size_t started = 0;
    for (std::size_t s = 1; s < shares; ++s) {
        try {
            new (workers.get() + started) std::thread([&run, &done, s] { done.get()[s] = run(s); });
            ++started;
        } catch (...) {
            done.get()[s] = run(s);
        }
    }
    done.get()[0] = run(0);
    for (std::size_t t = 0; t != started; ++t) {
        workers.get()[t].join();
        workers.get()[t].~thread();
    }
    return std::all_of(done.get(), done.get() + shares, [](bool share_done) { return share_done; });
}

/// A cell within the radius of a query, as a share finds it.
struct hit_t {
    std::size_t query;
    cell_t cell;
};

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

    search_plan_t const plan = plan_for_(dataset, queries, metric);
    split_t const split = split_for_(threads, queries.count, dataset.count);
    std::size_t const row_shares = split.row_shares;

    // With one share of the rows, each query's heap is its result row;
    // otherwise every share of the rows has heaps of its own, merged below.
    owned_block_gt<cell_t> const split_cells(row_shares > 1 ? row_shares * cells_count : 1);
    owned_block_gt<std::size_t> const sizes(row_shares * queries.count);
    if (!split_cells.get() || !sizes.get())
        return {};
    std::fill(sizes.get(), sizes.get() + row_shares * queries.count, std::size_t(0));
    cell_t* const heaps = row_shares > 1 ? split_cells.get() : cells.get();

    bool const ran = run_shares_(split.shares(), [&](std::size_t s) noexcept {
        share_t const share = split.share(s, queries.count, dataset.count);
        std::size_t const rs = s % row_shares;
        cell_t* const share_cells = heaps + rs * queries.count * wanted;
        std::size_t* const share_sizes = sizes.get() + rs * queries.count;
        return run_share_(plan, share, [&](std::size_t query, std::size_t first, float const* measured,
                                           std::size_t count) noexcept {
            best_cells_t best{share_cells + query * wanted, share_sizes[query]};
            best.offer_rising(first, measured, count, wanted);
            share_sizes[query] = best.size;
            return true;
        });
    });
    if (!ran)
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

exact_radius_results_t exact_search_t::within(strided_vectors_t dataset, strided_vectors_t queries, float radius,
                                              metric_punned_t const& metric, std::size_t threads) const noexcept {
    try {
        std::vector<std::size_t> starts(queries.count + 1, 0);
        if (dataset.count == 0 || queries.count == 0 || !(radius == radius))
            return {{}, std::move(starts)};

        search_plan_t const plan = plan_for_(dataset, queries, metric);
        split_t const split = split_for_(threads, queries.count, dataset.count);
        std::vector<std::vector<hit_t>> found(split.shares());
        bool const ran = run_shares_(split.shares(), [&](std::size_t s) noexcept {
            std::vector<hit_t>& hits = found[s];
            return run_share_(plan, split.share(s, queries.count, dataset.count),
                              [&](std::size_t query, std::size_t first, float const* measured,
                                  std::size_t count) noexcept {
                                  try {
                                      for (std::size_t r = 0; r != count; ++r)
                                          if (measured[r] <= radius)
                                              hits.push_back({query, {static_cast<std::uint32_t>(first + r),
                                                                      measured[r]}});
                                  } catch (...) {
                                      return false;
                                  }
                                  return true;
                              });
        });
        if (!ran)
            return {};

        // Counted, then placed query by query, then each query's cells put in order.
        for (std::vector<hit_t> const& hits : found)
            for (hit_t const& hit : hits)
                ++starts[hit.query + 1];
        for (std::size_t j = 0; j != queries.count; ++j)
            starts[j + 1] += starts[j];
        std::vector<cell_t> cells(starts.back());
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (std::vector<hit_t>& hits : found) {
            for (hit_t const& hit : hits)
                cells[next[hit.query]++] = hit.cell;
            std::vector<hit_t>().swap(hits);
        }
        for (std::size_t j = 0; j != queries.count; ++j)
            std::sort(cells.begin() + static_cast<std::ptrdiff_t>(starts[j]),
                      cells.begin() + static_cast<std::ptrdiff_t>(starts[j + 1]), &cell_ranks_before);
        return {std::move(cells), std::move(starts)};
    } catch (...) {
        return {};
    }
}

} // namespace ostra::quorvex
