#include <hnswlib/hnswlib.h>

#include <memory>
#include <vector>

#include "adapters.hpp"
#include "kernel_timing.hpp"

namespace ostra::quorvex::bench {
namespace {

class hnswlib_adapter_t final : public adapter_t {
  public:
    hnswlib_adapter_t(metric_t metric, std::size_t dimensions, std::size_t insertion_expansion)
        : insertion_expansion_(insertion_expansion) {
        if (metric == metric_t::l2sq)
            space_ = std::make_unique<hnswlib::L2Space>(dimensions);
        else
            space_ = std::make_unique<hnswlib::InnerProductSpace>(dimensions);
    }

    char const* library() const noexcept override { return "hnswlib"; }
    bool wants_unit_vectors() const noexcept override { return true; }

    void build(matrix_t const& base, std::size_t threads) override {
        index_.reset();
        key_of_label_.clear();
        // hnswlib takes the upper-level degree and doubles it on the base level.
        index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), base.count, connectivity,
                                                                    insertion_expansion_);
        hnswlib::HierarchicalNSW<float>& index = *index_;
        parallel_for(base.count, threads, [&](std::size_t i) { index.addPoint(base.row(i), i); });
    }

    void release() override { index_.reset(); }

    void set_expansion(std::size_t expansion) override { index_->setEf(expansion); }

    void search(float const* query, std::size_t k, std::uint64_t* keys) override {
        auto heap = index_->searchKnn(query, k);
        // The heap yields the farthest first.
        std::size_t position = heap.size();
        for (std::size_t i = position; i < k; ++i)
            keys[i] = ~std::uint64_t(0);
        while (!heap.empty()) {
            std::uint64_t const label = heap.top().second;
            keys[--position] = label < key_of_label_.size() ? key_of_label_[label] : label;
            heap.pop();
        }
    }

    void remove(std::uint64_t key) override {
        if (key_of_label_.empty()) {
            key_of_label_.resize(index_->max_elements_);
            for (std::size_t label = 0; label != key_of_label_.size(); ++label)
                key_of_label_[label] = label;
        }
        index_->markDelete(key);
    }

    // Adding under a marked label revives that element with the new vector
    // and relinks it, which is what later hnswlib versions call
    // replace_deleted; the label then stands for the new key.
    void replace_removed(std::uint64_t removed_key, std::uint64_t key, float const* vector) override {
        key_of_label_[removed_key] = key;
        index_->addPoint(vector, removed_key);
    }

  private:
    std::size_t insertion_expansion_;
    /// The key each label stands for once an entry was replaced; empty before.
    std::vector<std::uint64_t> key_of_label_;
    std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

} // namespace

std::unique_ptr<adapter_t> make_hnswlib_adapter(metric_t metric, std::size_t dimensions,
                                                std::size_t insertion_expansion) {
    return std::make_unique<hnswlib_adapter_t>(metric, dimensions, insertion_expansion);
}

// This file is the one compiled with hnswlib's own options (see
// CMakeLists.txt), so hnswlib's kernel choice below is the one its index makes.

std::string hnswlib_kernel(std::size_t dimensions) {
    char const* set = "scalar";
#if defined(USE_SSE)
    set = "sse";
#endif
#if defined(USE_AVX)
    if (::AVXCapable())
        set = "avx";
#endif
#if defined(USE_AVX512)
    if (::AVX512Capable())
        set = "avx512";
#endif
    // Its vector kernels take 16 or 4 floats a step; other lengths get a scalar tail.
    std::string name = set;
    if (name != "scalar" && dimensions % 16 != 0)
        name += dimensions % 4 == 0 ? " (4-float steps)" : " (with scalar tail)";
    return name;
}

std::string hnswlib_compile_options() { return QUORVEX_BENCH_HNSWLIB_OPTIONS; }

kernel_timing_t time_hnswlib_distance(metric_t metric, matrix_t const& base, distance_sample_t const& sample) {
    std::unique_ptr<hnswlib::SpaceInterface<float>> space;
    if (metric == metric_t::l2sq)
        space = std::make_unique<hnswlib::L2Space>(base.dimensions);
    else
        space = std::make_unique<hnswlib::InnerProductSpace>(base.dimensions);
    hnswlib::DISTFUNC<float> const distance = space->get_dist_func();
    void* const parameter = space->get_dist_func_param();
    std::vector<double> passes;
    volatile float sink = 0;
    for (int pass = 0; pass != 3; ++pass) {
        float sum = 0;
        stopwatch_t const watch;
        for (std::size_t list = 0; list != sample.queries.size(); ++list) {
            float const* query = base.row(sample.queries[list]);
            std::uint32_t const* rows = sample.rows.data() + list * sample.width;
            for (std::size_t i = 0; i != sample.width; ++i)
                sum += distance(query, base.row(rows[i]), parameter);
        }
        passes.push_back(watch.seconds() * 1e9 / double(sample.rows.size()));
        sink = sum;
    }
    (void)sink;
    return {hnswlib_kernel(base.dimensions), median(passes), 0};
}

} // namespace ostra::quorvex::bench
