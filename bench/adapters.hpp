#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_common.hpp"
#include "dataset.hpp"

namespace ostra::quorvex::bench {

/// The graph parameters every library is given, so that the curves compare
/// search procedures over graphs of the same shape.
inline constexpr std::size_t connectivity = 16;
inline constexpr std::size_t connectivity_base = 32;
inline constexpr std::size_t expansion_add = 128;

/// One library's index behind the operations the benchmark times.
class adapter_t {
  public:
    virtual ~adapter_t() = default;

    virtual char const* library() const noexcept = 0;

    /// Whether the library measures cosine as inner product, so that it must
    /// be given unit-length vectors for the cosine metric.
    virtual bool wants_unit_vectors() const noexcept = 0;

    /// Builds a new index over every row of `base`, keyed by row position,
    /// inserting on `threads` threads; an earlier index is dropped first.
    virtual void build(matrix_t const& base, std::size_t threads) = 0;

    /// Drops the index, so that the next build starts from the same memory.
    virtual void release() = 0;

    /// Sets the search breadth of later searches.
    virtual void set_expansion(std::size_t expansion) = 0;

    /// Writes the keys of the `k` nearest neighbours of `query`, closest first.
    virtual void search(float const* query, std::size_t k, std::uint64_t* keys) = 0;

    /// Bytes the library says its index holds; 0 when it cannot say.
    virtual std::size_t reported_memory() const { return 0; }

    /// Marks the entry of `key` removed, for the churn scenario, on one
    /// thread; throws when the library cannot remove.
    virtual void remove(std::uint64_t) { throw std::runtime_error(std::string(library()) + ": no removal"); }

    /// Stores `vector` under `key` in the place of the entry of `removed_key`,
    /// which `remove` marked; may run on several threads at once.
    virtual void replace_removed(std::uint64_t, std::uint64_t, float const*) {
        throw std::runtime_error(std::string(library()) + ": no replacement of removed entries");
    }
};

/// The rows each library is given for `metric`: the data set's own, or for
/// a library that measures cosine as inner product only over unit vectors,
/// unit-length copies (this library is given the raw ones and normalises by
/// itself).
class metric_rows_t {
  public:
    metric_rows_t(dataset_t const& dataset, metric_t metric) : dataset_(dataset), metric_(metric) {
        if (metric == metric_t::cos) {
            unit_base_ = normalized(dataset.base);
            unit_queries_ = normalized(dataset.queries);
        }
    }
    matrix_t const& base(adapter_t const& adapter) const { return unit(adapter) ? unit_base_ : dataset_.base; }
    matrix_t const& queries(adapter_t const& adapter) const {
        return unit(adapter) ? unit_queries_ : dataset_.queries;
    }

  private:
    bool unit(adapter_t const& adapter) const { return metric_ == metric_t::cos && adapter.wants_unit_vectors(); }

    dataset_t const& dataset_;
    metric_t metric_;
    matrix_t unit_base_, unit_queries_;
};

/// Single additions, on the codes the index keeps for them once trained.
std::unique_ptr<adapter_t> make_quorvex_adapter(metric_t metric, std::size_t dimensions);
/// Single additions that walk exactly throughout (quorvex_change_build_codes off).
std::unique_ptr<adapter_t> make_quorvex_exact_walk_adapter(metric_t metric, std::size_t dimensions);
/// The same index built by one batch addition, whose result no thread count changes.
std::unique_ptr<adapter_t> make_quorvex_batch_adapter(metric_t metric, std::size_t dimensions);
/// The batch-built index searched with the "sq8" traversal: a walk on 8-bit
/// codes, the candidates then ranked by exact distance.
std::unique_ptr<adapter_t> make_quorvex_sq8_adapter(metric_t metric, std::size_t dimensions);
/// Single additions that search their candidates on codes kept for the
/// build only (trained on the first rows), searched exactly.
std::unique_ptr<adapter_t> make_quorvex_sq8_built_adapter(metric_t metric, std::size_t dimensions);
/// Sets the re-rank depth of an adapter made by make_quorvex_sq8_adapter.
void set_rerank_depth(adapter_t& adapter, std::size_t depth);
/// hnswlib with the shared graph parameters; `insertion_expansion` is its
/// insertion breadth (ef_construction).
std::unique_ptr<adapter_t> make_hnswlib_adapter(metric_t metric, std::size_t dimensions,
                                                std::size_t insertion_expansion = expansion_add);
std::unique_ptr<adapter_t> make_faiss_adapter(metric_t metric, std::size_t dimensions);

/// Calls `task(i)` for every i below `count` on `threads` threads, which take
/// small runs of positions in ascending order, as a stream of insertions would.
void parallel_for(std::size_t count, std::size_t threads, std::function<void(std::size_t)> const& task);

} // namespace ostra::quorvex::bench
