#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics/kernel_test_support.hpp"
#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/metric_punned.hpp"
#include "engine/metrics/scalar_types.hpp"

// The lane kernels read every row by whole blocks, and the loads of a block
// may be split between rows or halves of rows; here each row and the query
// end where an unreadable page begins, so that a load past a row's last
// element faults in every build, and every distance must still have the
// serial routine's bits.

using namespace ostra::quorvex;
using namespace kernel_test;

namespace {

/// `count` runs of `bytes` bytes, each ending where an unreadable page begins.
class guarded_runs_t {
  public:
    guarded_runs_t(std::size_t count, std::size_t bytes) {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        pages_per_run_ = (bytes + page_ - 1) / page_ + 1;
        length_ = count * pages_per_run_ * page_;
        void* mapped = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mapped, MAP_FAILED);
        pages_ = static_cast<unsigned char*>(mapped);
        for (std::size_t r = 0; r != count; ++r) {
            unsigned char* const guard = pages_ + (r + 1) * pages_per_run_ * page_ - page_;
            EXPECT_EQ(::mprotect(guard, page_, PROT_NONE), 0);
            runs_.push_back(guard - bytes);
        }
    }
    ~guarded_runs_t() { ::munmap(pages_, length_); }
    guarded_runs_t(guarded_runs_t const&) = delete;
    guarded_runs_t& operator=(guarded_runs_t const&) = delete;

    unsigned char* run(std::size_t r) const noexcept { return runs_[r]; }

  private:
    std::size_t page_ = 0, pages_per_run_ = 0, length_ = 0;
    unsigned char* pages_ = nullptr;
    std::vector<unsigned char*> runs_;
};

} // namespace

TEST(LaneKernels, RowsEndingAtAnUnreadablePageKeepTheSerialBits) {
    std::vector<kernel_target_t> const sets = wide_sets();
    if (sets.empty())
        GTEST_SKIP() << "the processor runs only the serial set";
    // Every batch fill of one and two registers, and a run of three; lengths
    // around the blocks of every register width, and one of Fashion-MNIST's.
    std::vector<std::size_t> fills;
    for (std::size_t fill = 1; fill <= 17; ++fill)
        fills.push_back(fill);
    fills.push_back(33);
    std::size_t const lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 33, 63, 65, 785};
    scalar_kind_t const kinds[] = {scalar_kind_t::f64_k, scalar_kind_t::f32_k, scalar_kind_t::f16_k,
                                   scalar_kind_t::bf16_k, scalar_kind_t::i8_k};
    metric_kind_t const metrics[] = {metric_kind_t::l2sq_k, metric_kind_t::cos_k, metric_kind_t::ip_k,
                                     metric_kind_t::manhattan_k};
    std::size_t const rows = fills.back();
    std::mt19937 random(20270105);
    std::uniform_real_distribution<double> value(-3.0, 3.0);

    for (scalar_kind_t kind : kinds)
        for (std::size_t length : lengths) {
            std::size_t const bytes = length * bits_per_scalar(kind) / 8;
            guarded_runs_t const runs(rows + 1, bytes);
            for (std::size_t r = 0; r != rows + 1; ++r)
                for (std::size_t i = 0; i != length; ++i)
                    store_value(runs.run(r), i, kind, value(random));
            void const* const query = runs.run(rows);
            std::vector<void const*> vectors;
            for (std::size_t r = 0; r != rows; ++r)
                vectors.push_back(runs.run(r));

            for (metric_kind_t metric_kind : metrics) {
                metric_punned_t const metric = metric_punned_t::builtin(length, metric_kind, kind);
                if (!metric.usable())
                    continue;
                std::vector<float> expected(rows);
                std::vector<double> squares(rows);
                for (std::size_t r = 0; r != rows; ++r) {
                    expected[r] = metric(query, vectors[r]);
                    if (metric.takes_squares())
                        squares[r] = metric.squares(vectors[r]);
                }
                for (kernel_target_t const& set : sets) {
                    kernel_scope_t const scope(set);
                    for (std::size_t fill : fills) {
                        // The batch ends at the last row, so that its lanes'
                        // padding repeats a row that ends at a guard too.
                        std::size_t const first = rows - fill;
                        std::vector<float> distances(fill, -7.0f), given(fill, -7.0f);
                        metric.batch(query, vectors.data() + first, fill, distances.data());
                        if (metric.takes_squares())
                            metric.batch_from_squares(query, metric.squares(query), vectors.data() + first,
                                                      squares.data() + first, fill, given.data());
                        for (std::size_t i = 0; i != fill; ++i) {
                            ASSERT_TRUE(same_result(distances[i], expected[first + i]))
                                << set << " metric " << char(metric_kind) << " kind " << int(kind) << " elements "
                                << length << " batch " << fill << " lane " << i;
                            if (metric.takes_squares()) {
                                ASSERT_TRUE(same_result(given[i], expected[first + i]))
                                    << set << " given squares, kind " << int(kind) << " elements " << length
                                    << " batch " << fill << " lane " << i;
                            }
                        }
                    }
                }
            }
        }
}
