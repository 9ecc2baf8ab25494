/*
 * Measures what one distance costs in this library, pair by pair and in batches, on a random
 * sample of base rows, and counts how large its batches are while some work runs.
 * time_quorvex_kernels switches the library through its kernel sets, times each accepted one with
 * time_current_set, and then asks for the earlier set again. Without QUORVEX_HAS_KERNELS the same
 * functions treat the library as having one set, "serial".
 */
#include "kernel_timing.hpp"

#include <random>

#include "engine/metrics/batch_histogram.hpp"
#include "engine/metrics/metric_punned.hpp"
#include "quorvex.h"

namespace ostra::quorvex::bench {
namespace {

/// Median nanoseconds per distance over three passes of `measure_list(list)`.
template <typename measure_at> double nanoseconds_per_distance(distance_sample_t const& sample, measure_at&& measure_list) {
    std::vector<double> passes;
    for (int pass = 0; pass != 3; ++pass) {
        stopwatch_t const watch;
        for (std::size_t list = 0; list != sample.queries.size(); ++list)
            measure_list(list);
        // rows has one entry per distance, lists * width in all: 1,000 lists of 16 rows measured
        // in 0.8 ms give 800000 / 16000 = 50 ns.
        passes.push_back(watch.seconds() * 1e9 / double(sample.rows.size()));
    }
    // The median drops a single outlier, such as a first pass that starts with cold caches.
    return median(passes);
}

/// Times the built-in metric as an index measures with it: a cosine index
/// keeps every row's sum of squares and sums the query's once, so the rows'
/// sums are summed here before the clock starts and the query's once a list.
kernel_timing_t time_current_set(metric_t metric, matrix_t const& base, distance_sample_t const& sample) {
    metric_punned_t const distance =
        metric_punned_t::builtin(base.dimensions, metric == metric_t::l2sq ? metric_kind_t::l2sq_k : metric_kind_t::cos_k,
                                 scalar_kind_t::f32_k);
    bool const kept = distance.takes_squares();
    // Stays empty when the metric takes no squares, so the loop below does nothing and both
    // measurements use the calls without squares.
    std::vector<double> row_squares(kept ? base.count : 0);
    for (std::size_t r = 0; r != row_squares.size(); ++r)
        row_squares[r] = distance.squares(base.row(r));
    // These buffers are allocated once, outside the clock, and reused for each list.
    std::vector<void const*> addresses(sample.width);
    std::vector<double> squares(sample.width);
    std::vector<float> distances(sample.width);
    // Storing a result of each list in a volatile keeps the compiler from removing the distance
    // calls as unused work.
    volatile float sink = 0;
    kernel_timing_t timing;
    timing.kernels = quorvex_kernels_in_use();
    timing.pair_nanoseconds = nanoseconds_per_distance(sample, [&](std::size_t list) {
        float const* query = base.row(sample.queries[list]);
        std::uint32_t const* rows = sample.rows.data() + list * sample.width;
        float sum = 0;
        if (kept) {
            double const query_squares = distance.squares(query);
            for (std::size_t i = 0; i != sample.width; ++i)
                sum += distance.from_squares(query, query_squares, base.row(rows[i]), row_squares[rows[i]]);
        } else {
            for (std::size_t i = 0; i != sample.width; ++i)
                sum += distance(query, base.row(rows[i]));
        }
        sink = sum;
    });
    timing.batch_nanoseconds = nanoseconds_per_distance(sample, [&](std::size_t list) {
        float const* query = base.row(sample.queries[list]);
        std::uint32_t const* rows = sample.rows.data() + list * sample.width;
        // Collecting the addresses, and below the squares, happens while the clock runs, so the
        // batch figure includes the cost of preparing a batch.
        for (std::size_t i = 0; i != sample.width; ++i)
            addresses[i] = base.row(rows[i]);
        if (kept) {
            for (std::size_t i = 0; i != sample.width; ++i)
                squares[i] = row_squares[rows[i]];
            distance.batch_from_squares(query, distance.squares(query), addresses.data(), squares.data(),
                                        sample.width, distances.data());
        } else {
            distance.batch(query, addresses.data(), sample.width, distances.data());
        }
        // Reads the first distance, so the sample's width must be at least 1.
        sink = distances[0];
    });
    (void)sink;
    return timing;
}

} // namespace

// Rows are drawn with replacement, so one may repeat or equal its own query. base_count must be at
// least 1, as base_count - 1 would wrap around at 0, and its row numbers must fit in 32 bits. The
// same arguments give the same sample, which lets several libraries be timed on equal rows.
distance_sample_t draw_distance_sample(std::size_t base_count, std::size_t lists, std::size_t width, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::uint32_t> row(0, static_cast<std::uint32_t>(base_count - 1));
    distance_sample_t sample;
    sample.width = width;
    for (std::size_t list = 0; list != lists; ++list) {
        sample.queries.push_back(row(generator));
        for (std::size_t i = 0; i != width; ++i)
            sample.rows.push_back(row(generator));
    }
    return sample;
}

batch_sizes_t count_quorvex_batches(std::function<void()> const& work) {
    batch_histogram_t histogram;
    // The histogram is a local, so the observer is taken off as soon as work returns; any threads
    // that work starts must have finished by then.
    observe_batches(&histogram);
    work();
    observe_batches(nullptr);
    batch_sizes_t sizes;
    double vectors = 0;
    for (std::size_t count = 0; count != batch_histogram_t::bins; ++count) {
        std::uint64_t const batches = histogram.counts[count].load();
        sizes.batches += batches;
        vectors += double(count) * double(batches);
        // Finds the last bin whose lower bound is not above count: for 7 the bounds 2 and 5 are
        // passed and 9 is not, which gives bin 2. Counts of 33 and more end in the last bin, and
        // the test against bounds[0] keeps 0 out of the first.
        std::size_t bin = 0;
        while (bin + 1 != std::size(batch_sizes_t::bounds) && count >= batch_sizes_t::bounds[bin + 1])
            ++bin;
        if (count >= batch_sizes_t::bounds[0])
            sizes.shares[bin] += double(batches);
    }
    // Until here shares holds plain counts. Three batches of 1 vector and one of 5 become 0.75 in
    // bin 0 and 0.25 in bin 2, with a mean of 8 / 4 = 2. With no batches the zeros stay and
    // nothing is divided.
    if (sizes.batches) {
        for (double& share : sizes.shares)
            share /= double(sizes.batches);
        sizes.mean = vectors / double(sizes.batches);
    }
    return sizes;
}

std::string quorvex_compile_options() { return QUORVEX_BENCH_LIBRARY_OPTIONS; }

#if defined(QUORVEX_HAS_KERNELS)

std::string quorvex_kernels_in_use() {
    quorvex_error_t error = nullptr;
    char const* name = quorvex_kernels(&error);
    return error || !name ? std::string("unknown") : std::string(name);
}

bool use_quorvex_kernels(std::string const& name) {
    quorvex_error_t error = nullptr;
    quorvex_change_kernels(name.c_str(), &error);
    return error == nullptr;
}

std::vector<kernel_timing_t> time_quorvex_kernels(metric_t metric, matrix_t const& base,
                                                  distance_sample_t const& sample) {
    // Read before the loop, which leaves the library on the last set it accepted.
    std::string const in_use = quorvex_kernels_in_use();
    std::vector<kernel_timing_t> timings;
    for (char const* set : {"serial", "avx2", "avx512"}) {
        quorvex_error_t error = nullptr;
        quorvex_change_kernels(set, &error);
        // Refused: the processor lacks the set.
        if (error)
            continue;
        timings.push_back(time_current_set(metric, base, sample));
    }
    quorvex_error_t error = nullptr;
    quorvex_change_kernels(in_use.c_str(), &error);
    return timings;
}

#else

// With no way to switch, the one name that can be granted is the set already running.
bool use_quorvex_kernels(std::string const& name) { return name == "serial"; }

std::string quorvex_kernels_in_use() { return "serial"; }

std::vector<kernel_timing_t> time_quorvex_kernels(metric_t metric, matrix_t const& base,
                                                  distance_sample_t const& sample) {
    return {time_current_set(metric, base, sample)};
}

#endif

} // namespace ostra::quorvex::bench
