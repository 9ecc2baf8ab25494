/*
 * Drives a faiss HNSW index over uncompressed vectors through the benchmark's adapter interface.
 * build makes a fresh index and adds the whole base to it; set_expansion and search then work on
 * that index, so both need a build first and must not follow release.
 */
#include <faiss/IndexHNSW.h>
#include <omp.h>

#include <memory>
#include <vector>

#include "adapters.hpp"

namespace ostra::quorvex::bench {
namespace {

// Debian's faiss names its label type inside Index.
using label_t = faiss::Index::idx_t;

class faiss_adapter_t final : public adapter_t {
  public:
    // Every metric but l2sq becomes inner product, which equals cosine similarity only on unit
    // vectors; wants_unit_vectors asks for those.
    faiss_adapter_t(metric_t metric, std::size_t dimensions)
        : metric_(metric == metric_t::l2sq ? faiss::METRIC_L2 : faiss::METRIC_INNER_PRODUCT),
          dimensions_(dimensions) {}

    char const* library() const noexcept override { return "faiss"; }
    bool wants_unit_vectors() const noexcept override { return true; }

    void build(matrix_t const& base, std::size_t threads) override {
        index_.reset();
        // faiss takes the upper-level degree and doubles it on the base level.
        index_ = std::make_unique<faiss::IndexHNSWFlat>(static_cast<int>(dimensions_), static_cast<int>(connectivity),
                                                        metric_);
        index_->hnsw.efConstruction = static_cast<int>(expansion_add);
        // faiss parallelises inside add with OpenMP; searches are timed on one thread.
        omp_set_num_threads(static_cast<int>(threads));
        // faiss numbers vectors in the order they are added, from 0, so a label is the row's
        // position in base.
        index_->add(static_cast<label_t>(base.count), base.values.data());
        omp_set_num_threads(1);
    }

    void release() override { index_.reset(); }

    void set_expansion(std::size_t expansion) override { index_->hnsw.efSearch = static_cast<int>(expansion); }

    void search(float const* query, std::size_t k, std::uint64_t* keys) override {
        labels_.resize(k);
        distances_.resize(k);
        index_->search(1, query, static_cast<label_t>(k), distances_.data(), labels_.data());
        // faiss marks a missing result with label -1, which turns into the largest 64-bit key here
        // and matches no row.
        for (std::size_t i = 0; i != k; ++i)
            keys[i] = static_cast<std::uint64_t>(labels_[i]);
    }

  private:
    faiss::MetricType metric_;
    std::size_t dimensions_;
    std::unique_ptr<faiss::IndexHNSWFlat> index_;
    std::vector<label_t> labels_;
    std::vector<float> distances_;
};

} // namespace

std::unique_ptr<adapter_t> make_faiss_adapter(metric_t metric, std::size_t dimensions) {
    return std::make_unique<faiss_adapter_t>(metric, dimensions);
}

} // namespace ostra::quorvex::bench
