/*
 * Runs batches of known sizes before, during and after observation, then compares each histogram
 * bin with a hand-made expectation.
 */
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics/batch_histogram.hpp"
#include "engine/metrics/metric_punned.hpp"

// The batch sizes a measuring tool sees: every batch of a built-in metric in
// its bin while observed, none before or after.

using namespace ostra::quorvex;

TEST(BatchHistogram, CountsEachBatchInTheBinOfItsSizeOnlyWhileObserved) {
    metric_punned_t const metric = metric_punned_t::builtin(3, metric_kind_t::l2sq_k, scalar_kind_t::f32_k);
    std::vector<float> values(3 * 80, 0.5f), distances(80);
    std::vector<void const*> vectors;
    for (std::size_t i = 0; i != 80; ++i)
        vectors.push_back(values.data() + 3 * i);
    float const query[3] = {1, 2, 3};

    batch_histogram_t histogram;
    // Uses size 5, as does the batch after observation, so a count taken at the wrong time would
    // raise bin 5 above 2.
    metric.batch(query, vectors.data(), 5, distances.data());
    observe_batches(&histogram);
    for (std::size_t count : {1, 5, 5, 0, 64, 80})
        metric.batch(query, vectors.data(), count, distances.data());
    // Ends the observation while the histogram, a local object, still exists.
    observe_batches(nullptr);
    metric.batch(query, vectors.data(), 5, distances.data());

    std::vector<std::uint64_t> expected(batch_histogram_t::bins, 0);
    expected[0] = 1;
    expected[1] = 1;
    expected[5] = 2;
    // Sizes 64 and 80 share the last bin, which also takes larger batches; an empty batch counts
    // in bin 0.
    expected[batch_histogram_t::bins - 1] = 2;
    for (std::size_t bin = 0; bin != batch_histogram_t::bins; ++bin)
        EXPECT_EQ(histogram.counts[bin].load(), expected[bin]) << "bin " << bin;
}
