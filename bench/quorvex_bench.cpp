// Measures this library against hnswlib and faiss on one data set: build time,
// memory, single-thread recall and speed at several search breadths, and the
// cost of saving and reopening an index. The libraries take turns within each
// repetition, so that a machine whose speed drifts affects them alike.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adapters.hpp"
#include "bench_common.hpp"
#include "dataset.hpp"
#include "exact_search_bench.hpp"
#include "ground_truth.hpp"
#include "kernel_timing.hpp"
#include "quorvex_adapter.hpp"
#include "report.hpp"
#include "scenarios.hpp"

using namespace ostra::quorvex::bench;

namespace {

// Neighbours asked for with every query here. The exact truth is computed for the same number, and
// the result buffer holds this many keys per query. Figure names such as "recall_at_10" spell the
// number out, so changing it means renaming them.
constexpr std::size_t recall_k = 10;

/// Rows of the untimed build whose distance batches are counted, and the
/// search expansion of the counted queries.
constexpr std::size_t batch_build_rows = 20000, batch_search_expansion = 64;

// What the command line can set, with its defaults. A 0 in several counts means "not given":
// parse_options turns 0 serial_runs into runs and 0 threads into the hardware's count, while
// base_limit and query_limit stay 0 for no limit. The four flags ending in only are set together
// by --scenario, so at most one is true.
struct options_t {
    std::string data_directory = default_idx_directory;
    std::string dataset_name = "fashion-mnist";
    bool synthetic = false;
    std::size_t synthetic_count = 0;
    std::size_t synthetic_dimensions = 0;
    std::size_t clusters = 100;
    std::size_t base_limit = 0;
    std::size_t query_limit = 0;
    std::size_t runs = 3;
    std::size_t serial_runs = 0;
    std::size_t threads = 0;
    std::string results_directory = "bench/results";
    std::vector<metric_t> metrics = {metric_t::l2sq, metric_t::cos};
    std::vector<std::size_t> expansions = {10, 16, 32, 64, 128, 256};
    std::vector<std::string> kinds = {"f32", "f16", "bf16", "i8"};
    std::size_t kind_threads = 1;
    bool churn = true;
    bool exact = true;
    bool hard = true;
    bool hard_only = false;
    bool compaction_target_only = false;
    /// This library's kernel set, forced; empty for the one it chooses.
    std::string kernels;
    bool exact_only = false;
    bool batch_build_only = false;
};

// Printed by --help and appended to the errors about unknown options. The defaults in this text
// are written by hand, so a change in options_t has to be repeated here.
char const usage[] =
    "usage: quorvex_bench [options]\n"
    "  --data DIR            IDX files (train-images-idx3-ubyte[.gz], t10k-images-idx3-ubyte[.gz])\n"
    "                        default /usr/share/datasets/fashion-mnist\n"
    "  --synthetic NxD       N clustered Gaussian base vectors of D dimensions instead\n"
    "  --clusters C          clusters of the synthetic data (default 100)\n"
    "  --base N              index only the first N base vectors\n"
    "  --queries N           search only the first N queries (synthetic: draw N, default 10000)\n"
    "  --runs N              repetitions of every timing but single-thread builds (default 3)\n"
    "  --serial-runs N       repetitions of single-thread builds (default: --runs)\n"
    "  --threads N           threads of the parallel builds (default: all hardware threads)\n"
    "  --metrics LIST        l2sq,cos (default both)\n"
    "  --expansions LIST     search breadths (default 10,16,32,64,128,256)\n"
    "  --results DIR         where the CSV, the Markdown and the ground-truth cache go\n"
    "                        (default bench/results)\n"
    "  --kinds LIST          this library's storage kinds measured side by side\n"
    "                        (default f32,f16,bf16,i8; none to skip)\n"
    "  --kind-threads N      threads of the storage kinds' builds (default 1, so that kinds\n"
    "                        with the same distances build the same graph)\n"
    "  --churn yes|no        remove half, add as many, search before and after compaction (default yes)\n"
    "  --kernels SET         run this library on serial, avx2 or avx512 (default: its own choice)\n"
    "  --exact yes|no        exact search of 1,000 and 10,000 queries against faiss's flat index (default yes)\n"
    "  --hard yes|no         small data sets hard for graphs, by batch, single additions and hnswlib (default yes)\n"
    "  --scenario compaction only the compaction target: 99% of --synthetic NxD random vectors\n"
    "                        (default 24000x64) removed, searched before and after compaction\n"
    "  --scenario exact      only the exact search against faiss's flat index, on the data set\n"
    "  --scenario hard       only the hard data sets, in seconds\n"
    "  --scenario build      only the builds: batch, single additions and hnswlib on --threads and\n"
    "                        on one thread, where the batch's time goes, distances a vector and the\n"
    "                        recall of the built graphs at --expansions\n";

// Reads a decimal count and throws with the option's name on anything else. Zero passes; options
// that cannot take it check for themselves.
std::size_t parse_count(std::string const& text, char const* option) {
    char* end = nullptr;
    unsigned long long const value = std::strtoull(text.c_str(), &end, 10);
    // The empty text needs its own test, because strtoull stops at once at its terminator and
    // would look like a clean 0. "12x" stops at the x and is refused. A leading minus is refused
    // because strtoull would accept it and wrap the value around to a huge one.
    if (text.empty() || *end != '\0' || text[0] == '-')
        throw std::invalid_argument(std::string(option) + ": expected a whole number, got '" + text + "'");
    return static_cast<std::size_t>(value);
}

// Cuts text at each separator: "24000x64" at x gives "24000" and "64". An empty text gives no
// parts, a trailing separator adds none, and two in a row give an empty part, which parse_count
// later refuses where numbers are expected.
std::vector<std::string> split(std::string const& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// Reads the arguments as pairs of option and value. A repeated option replaces the earlier value,
// lists included. Checks and defaults that involve more than one option wait until after the loop,
// so the order of the options does not matter.
options_t parse_options(int argc, char** argv) {
    options_t options;
    bool data_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string const option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        // Every option but the help ones takes a value. An unknown option in last place also ends
        // up here, before its name is looked at, hence the wording.
        if (i + 1 >= argc)
            throw std::invalid_argument(option + ": missing value (or unknown option)\n" + usage);
        std::string const value = argv[++i];
        if (option == "--data") {
            options.data_directory = value;
            // Trailing slashes go first, so that the last path component is never empty for a path
            // such as "/data/mnist/": it is trimmed to "/data/mnist" and named "idx-mnist".
            // Without a slash, find_last_of returns npos, and adding 1 wraps to 0, which keeps the
            // whole text.
            std::string const trimmed = value.substr(0, value.find_last_not_of('/') + 1);
            options.dataset_name = "idx-" + trimmed.substr(trimmed.find_last_of('/') + 1);
            data_given = true;
        } else if (option == "--synthetic") {
            std::vector<std::string> const sizes = split(value, 'x');
            if (sizes.size() != 2)
                throw std::invalid_argument("--synthetic: expected NxD, got '" + value + "'");
            options.synthetic = true;
            options.synthetic_count = parse_count(sizes[0], "--synthetic");
            options.synthetic_dimensions = parse_count(sizes[1], "--synthetic");
            if (options.synthetic_count == 0 || options.synthetic_dimensions == 0)
                throw std::invalid_argument("--synthetic: counts must be positive");
        } else if (option == "--clusters") {
            options.clusters = parse_count(value, "--clusters");
        } else if (option == "--base") {
            options.base_limit = parse_count(value, "--base");
        } else if (option == "--queries") {
            options.query_limit = parse_count(value, "--queries");
        } else if (option == "--runs") {
            options.runs = parse_count(value, "--runs");
        } else if (option == "--serial-runs") {
            options.serial_runs = parse_count(value, "--serial-runs");
        } else if (option == "--threads") {
            options.threads = parse_count(value, "--threads");
        } else if (option == "--results") {
            options.results_directory = value;
        } else if (option == "--metrics") {
            // Cleared first, so the list given replaces the default instead of adding to it. An
            // empty list is caught after the loop.
            options.metrics.clear();
            for (std::string const& name : split(value, ',')) {
                if (name == "l2sq")
                    options.metrics.push_back(metric_t::l2sq);
                else if (name == "cos")
                    options.metrics.push_back(metric_t::cos);
                else
                    throw std::invalid_argument("--metrics: unknown metric '" + name + "'");
            }
        } else if (option == "--kinds") {
            options.kinds.clear();
            // With "none" the list stays empty, which is what makes measure_metric skip the
            // storage kinds.
            if (value != "none")
                options.kinds = split(value, ',');
        } else if (option == "--kind-threads") {
            options.kind_threads = parse_count(value, "--kind-threads");
            if (options.kind_threads == 0)
                throw std::invalid_argument("--kind-threads: at least 1");
        } else if (option == "--churn") {
            if (value != "yes" && value != "no")
                throw std::invalid_argument("--churn: expected yes or no, got '" + value + "'");
            options.churn = value == "yes";
        } else if (option == "--kernels") {
            options.kernels = value;
        } else if (option == "--exact") {
            if (value != "yes" && value != "no")
                throw std::invalid_argument("--exact: expected yes or no, got '" + value + "'");
            options.exact = value == "yes";
        } else if (option == "--hard") {
            if (value != "yes" && value != "no")
                throw std::invalid_argument("--hard: expected yes or no, got '" + value + "'");
            options.hard = value == "yes";
        } else if (option == "--scenario") {
            if (value != "compaction" && value != "exact" && value != "build" && value != "hard")
                throw std::invalid_argument("--scenario: unknown scenario '" + value + "'");
            // All four flags are assigned each time, so a second --scenario undoes the first.
            options.batch_build_only = value == "build";
            options.compaction_target_only = value == "compaction";
            options.exact_only = value == "exact";
            options.hard_only = value == "hard";
        } else if (option == "--expansions") {
            options.expansions.clear();
            for (std::string const& part : split(value, ','))
                options.expansions.push_back(parse_count(part, "--expansions"));
        } else {
            throw std::invalid_argument("unknown option " + option + "\n" + usage);
        }
    }
    if (options.synthetic && data_given)
        throw std::invalid_argument("--data and --synthetic exclude each other");
    if (options.runs == 0)
        throw std::invalid_argument("--runs: at least 1");
    // Done after the loop so that --serial-runs follows --runs even when --runs comes later on the
    // command line.
    if (options.serial_runs == 0)
        options.serial_runs = options.runs;
    if (options.threads == 0)
        options.threads = hardware_threads();
    // An empty value such as --metrics "" splits into no parts and would otherwise give a run that
    // measures nothing.
    if (options.metrics.empty() || options.expansions.empty())
        throw std::invalid_argument("--metrics and --expansions need at least one value");
    return options;
}

// The current date in UTC, not local time. The text takes 10 characters and its terminator, which
// fits the buffer of 16.
std::string today() {
    std::time_t const now = std::time(nullptr);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", std::gmtime(&now));
    return buffer;
}

/// The order in which the libraries take their turn in repetition `run`:
/// rotated, so that none is always first on a cold cache or last on a hot one.
std::vector<std::size_t> turn_order(std::size_t count, std::size_t run) {
    // With 6 libraries, run 0 goes 0 1 2 3 4 5 and run 1 goes 1 2 3 4 5 0; after as many runs as
    // libraries, each has held every place once.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i != count; ++i)
        order.push_back((i + run) % count);
    return order;
}

// One entry per repetition in each list, all pushed by timed_build, so the lists stay equally long
// and their medians cover the same builds.
struct build_samples_t {
    std::vector<double> seconds;
    std::vector<double> rss_growth;
    std::vector<double> reported;
};

/// Builds `adapter`'s index once and notes its time and memory.
void timed_build(adapter_t& adapter, matrix_t const& base, std::size_t threads, build_samples_t& samples) {
    // The adapter's old index has to be gone before the first memory reading; otherwise freeing it
    // during the build would be subtracted from the growth. It also keeps that freeing out of the
    // timed part.
    adapter.release();
    release_free_memory();
    std::size_t const before = resident_bytes();
    stopwatch_t const watch;
    adapter.build(base, threads);
    samples.seconds.push_back(watch.seconds());
    std::size_t const after = resident_bytes();
    // The readings are unsigned, so a process that shrank meanwhile would wrap around to a huge
    // growth; it counts as 0 instead.
    samples.rss_growth.push_back(after > before ? double(after - before) : 0.0);
    samples.reported.push_back(double(adapter.reported_memory()));
}

// Turns one adapter's repetitions at one thread count into records of their medians. The samples
// must hold at least one build.
void add_build_records(std::vector<record_t>& records, adapter_t const& adapter, metric_t metric,
                       std::size_t threads, std::size_t count, build_samples_t const& samples) {
    double const seconds = median(samples.seconds);
    std::string const library = adapter.library();
    std::string const metric_text = metric_name(metric);
    records.push_back({library, metric_text, threads, "build_seconds", 0, seconds});
    // The rate comes from the median time, not from a median of rates: 60000 vectors in a median
    // of 12 seconds give 5000. A time of 0 gives a rate of 0 rather than a division by zero.
    records.push_back({library, metric_text, threads, "vectors_per_second", 0, seconds > 0 ? count / seconds : 0});
    records.push_back({library, metric_text, threads, "rss_growth_bytes", 0, median(samples.rss_growth)});
    // An adapter that reports no memory of its own gives 0 here and gets no record, so the report
    // does not show a false zero.
    if (median(samples.reported) > 0)
        records.push_back({library, metric_text, threads, "memory_usage_bytes", 0, median(samples.reported)});
}

// Filled by position, so the order here must follow the members of scenario_options_t; several are
// plain counts, and swapping two would still compile.
scenario_options_t scenario_options(options_t const& options) {
    return {options.expansions, options.threads, options.kind_threads, options.runs, options.serial_runs,
            options.results_directory};
}

// Runs the full comparison for one metric and appends its figures to records. The steps build on
// one another: the kernels are timed first, the timed builds leave one index in each adapter, and
// the searches, the re-ranking, the batch counts and the persistence figures all work on those
// indexes. Moving a step ahead of the builds would leave it without an index.
void measure_metric(options_t const& options, dataset_t const& dataset, metric_t metric,
                    std::vector<record_t>& records) {
    // Computed once on all hardware threads, outside every timing, and shared by all the recall
    // figures and by the storage kinds below.
    ground_truth_t const truth =
        exact_neighbours(dataset, metric, recall_k, hardware_threads(), options.results_directory);

    // Hands each adapter the rows in the form it asks for through wants_unit_vectors. It is
    // created before any timing, and the matrices it returns are taken by reference below.
    metric_rows_t const rows(dataset, metric);

    std::vector<std::unique_ptr<adapter_t>> adapters;
    adapters.push_back(make_quorvex_adapter(metric, dataset.base.dimensions));
    adapters.push_back(make_quorvex_batch_adapter(metric, dataset.base.dimensions));
    // Slots are remembered as the adapters are added, because later steps need particular ones.
    // Slot 0 is relied on as the plain quorvex adapter by the batch counts and the persistence
    // step, so it has to stay first.
    std::size_t const sq8_slot = adapters.size();
    adapters.push_back(make_quorvex_sq8_adapter(metric, dataset.base.dimensions));
    // The batch adapter is the one pushed just before the sq8 one, so these two must stay
    // neighbours. Both build by batch, which is what makes comparing their recalls meaningful.
    std::size_t const exact_batch_slot = sq8_slot - 1;
    adapters.push_back(make_quorvex_sq8_built_adapter(metric, dataset.base.dimensions));
    std::size_t const hnswlib_slot = adapters.size();
    adapters.push_back(make_hnswlib_adapter(metric, dataset.base.dimensions));
    adapters.push_back(make_faiss_adapter(metric, dataset.base.dimensions));
    char const* metric_text = metric_name(metric);

    // Distance kernels alone, on the rows each library is given.
    for (std::size_t width : {8, 32}) {
        // Both widths come to 160000 distances: 20000 lists of 8 or 5000 lists of 32. The fixed
        // seed draws the same rows again in another run on the same data.
        distance_sample_t const sample = draw_distance_sample(dataset.base.count, 160000 / width, width, 7);
        char const* const batch_figure = width == 8 ? "batch8_ns" : "batch32_ns";
        // One entry for each kernel set measured, so the records repeat the figure name and are
        // told apart by the set in their last field.
        for (kernel_timing_t const& timing : time_quorvex_kernels(metric, dataset.base, sample)) {
            // The cost of a pair is recorded for one width alone, since a second record under the
            // same name would compete with it; the batch figure has a name per width.
            if (width == 8)
                records.push_back({"quorvex", metric_text, 1, "pair_ns", 0, timing.pair_nanoseconds, timing.kernels});
            records.push_back({"quorvex", metric_text, 1, batch_figure, 0, timing.batch_nanoseconds, timing.kernels});
            std::fprintf(stderr, "quorvex %s: %s kernels, lists of %zu: %.0f ns a pair, %.0f ns a distance in a batch\n",
                         metric_text, timing.kernels.c_str(), width, timing.pair_nanoseconds,
                         timing.batch_nanoseconds);
        }
        // hnswlib is timed pair by pair, so the longer lists would add nothing. It gets the same
        // sample as quorvex, but on the rows prepared for its adapter, since its distance for
        // cosine is an inner product over unit vectors.
        if (width == 8) {
            kernel_timing_t const timing =
                time_hnswlib_distance(metric, rows.base(*adapters[hnswlib_slot]), sample);
            records.push_back({"hnswlib", metric_text, 1, "pair_ns", 0, timing.pair_nanoseconds, timing.kernels});
            std::fprintf(stderr, "hnswlib %s: %s kernel: %.0f ns a pair\n", metric_text, timing.kernels.c_str(),
                         timing.pair_nanoseconds);
        }
    }

    // Parallel builds first; the single-thread builds come last, and the index
    // of the last one is the one searched, so that searches do not depend on
    // the order in which concurrent insertions happened to land.
    std::vector<std::size_t> thread_counts;
    // With --threads 8 this gives 8 and then 1; with --threads 1 a single entry, so the same
    // builds are not measured twice.
    if (options.threads != 1)
        thread_counts.push_back(options.threads);
    thread_counts.push_back(1);
    for (std::size_t threads : thread_counts) {
        std::size_t const runs = threads == 1 ? options.serial_runs : options.runs;
        // New samples for each thread count, so that parallel and single-thread times never share
        // a median.
        std::vector<build_samples_t> samples(adapters.size());
        for (std::size_t run = 0; run != runs; ++run) {
            for (std::size_t slot : turn_order(adapters.size(), run)) {
                adapter_t* const adapter = adapters[slot].get();
                timed_build(*adapter, rows.base(*adapter), threads, samples[slot]);
                std::fprintf(stderr, "%s %s: build on %zu threads, run %zu: %.2f s\n", adapter->library(),
                             metric_text, threads, run + 1, samples[slot].seconds.back());
                // True in the last single-thread run alone, where every adapter keeps its index
                // for the searches. In all other turns the index is freed at once, so that the
                // next library does not build beside it. With 3 serial runs, the third is kept.
                bool const keep = threads == 1 && run + 1 == runs;
                if (!keep)
                    adapter->release();
            }
        }
        for (std::size_t slot = 0; slot != adapters.size(); ++slot)
            add_build_records(records, *adapters[slot], metric, threads, dataset.base.count, samples[slot]);
    }

    // One buffer for all adapters, overwritten by each pass, so its answers have to be scored
    // before the next adapter searches.
    std::vector<std::uint64_t> found(dataset.queries.count * recall_k);
    for (std::size_t expansion : options.expansions) {
        std::vector<std::vector<double>> rates(adapters.size());
        std::vector<double> recalls(adapters.size());
        for (std::size_t run = 0; run != options.runs; ++run) {
            for (std::size_t slot : turn_order(adapters.size(), run)) {
                adapter_t* const adapter = adapters[slot].get();
                matrix_t const& queries = rows.queries(*adapter);
                // Set again at every turn and outside the clock, since the adapters keep the
                // breadth they were last given.
                adapter->set_expansion(expansion);
                stopwatch_t const watch;
                for (std::size_t q = 0; q != queries.count; ++q)
                    adapter->search(queries.row(q), recall_k, found.data() + q * recall_k);
                double const seconds = watch.seconds();
                // Queries per second over the whole pass, one value per repetition; the median of
                // these is recorded. A pass too short for the clock counts as 0 instead of
                // infinity.
                rates[slot].push_back(seconds > 0 ? queries.count / seconds : 0);
                // Every run answers alike; the first run's answers are scored.
                if (run == 0)
                    recalls[slot] = recall(truth, found, recall_k);
            }
        }
        for (std::size_t slot = 0; slot != adapters.size(); ++slot) {
            std::string const library = adapters[slot]->library();
            records.push_back({library, metric_text, 1, "queries_per_second", expansion, median(rates[slot])});
            records.push_back({library, metric_text, 1, "recall_at_10", expansion, recalls[slot]});
            std::fprintf(stderr, "%s %s: expansion %zu: recall %.4f, %.0f queries/s\n", library.c_str(), metric_text,
                         expansion, recalls[slot], median(rates[slot]));
        }
    }

    // What the codes lose against the exact walk over the same graph at one
    // expansion, and how much of it deeper re-ranking wins back.
    {
        // Both take the raw query rows directly, without going through rows, because quorvex
        // adapters do not ask for unit vectors.
        adapter_t& exact = *adapters[exact_batch_slot];
        adapter_t& codes = *adapters[sq8_slot];
        exact.set_expansion(batch_search_expansion);
        codes.set_expansion(batch_search_expansion);
        for (std::size_t q = 0; q != dataset.queries.count; ++q)
            exact.search(dataset.queries.row(q), recall_k, found.data() + q * recall_k);
        // Has to be scored before the loop below overwrites found. The figure name carries the
        // expansion as ef64, so it must follow batch_search_expansion if that changes.
        double const exact_recall = recall(truth, found, recall_k);
        records.push_back({"quorvex batch", metric_text, 1, "recall_at_10_ef64", 0, exact_recall});
        // The expansion stays at 64 while the depth goes from 10, just the neighbours returned, to
        // 256, four times the expansion. Each depth is searched and scored once, so the speed
        // printed comes from a single pass and goes to the log, not into the records.
        for (std::size_t depth : {std::size_t(10), std::size_t(32), std::size_t(64), std::size_t(128), std::size_t(256)}) {
            set_rerank_depth(codes, depth);
            stopwatch_t const watch;
            for (std::size_t q = 0; q != dataset.queries.count; ++q)
                codes.search(dataset.queries.row(q), recall_k, found.data() + q * recall_k);
            double const seconds = watch.seconds();
            double const codes_recall = recall(truth, found, recall_k);
            std::string const figure = "recall_at_10_ef64_rerank_" + std::to_string(depth);
            records.push_back({"quorvex sq8", metric_text, 1, figure, 0, codes_recall});
            std::fprintf(stderr,
                         "quorvex sq8 %s: expansion %zu, re-rank depth %zu: recall %.4f (exact walk %.4f), "
                         "%.0f queries/s\n",
                         metric_text, batch_search_expansion, depth, codes_recall, exact_recall,
                         seconds > 0 ? dataset.queries.count / seconds : 0.0);
        }
        // Puts back the setting in which the depth follows the expansion, so nothing that later
        // searches this adapter inherits 256.
        set_rerank_depth(codes, 0);
    }

    // The batch sizes behind these figures, counted apart from every timed
    // pass: a single-thread build of the first rows on an index of its own,
    // and the queries at expansion 64 on the index searched above.
    {
        matrix_t const& base = rows.base(*adapters[0]);
        matrix_t first_rows;
        // Data sets smaller than 20000 rows are taken whole.
        first_rows.count = std::min<std::size_t>(base.count, batch_build_rows);
        first_rows.dimensions = base.dimensions;
        // Copies the leading rows, which works because values holds them one after another: 20000
        // rows of 784 dimensions are the first 15680000 floats.
        first_rows.values.assign(base.values.begin(), base.values.begin() + first_rows.count * base.dimensions);
        // A separate adapter, because building on slot 0 would free the index that the searches
        // and the persistence step still need.
        std::unique_ptr<adapter_t> const counted = make_quorvex_adapter(metric, base.dimensions);
        batch_sizes_t const build = count_quorvex_batches([&] { counted->build(first_rows, 1); });
        adapter_t& searched = *adapters[0];
        matrix_t const& queries = rows.queries(searched);
        // The expansion loop left this adapter at the last breadth of the list, for example 256,
        // so it has to be brought back to 64 before counting.
        searched.set_expansion(batch_search_expansion);
        batch_sizes_t const search = count_quorvex_batches([&] {
            for (std::size_t q = 0; q != queries.count; ++q)
                searched.search(queries.row(q), recall_k, found.data() + q * recall_k);
        });
        // Both phases get the same set of records, told apart by prefix: "build_batches",
        // "build_batches_mean", "build_batches_from_1", "build_batches_from_2" and so on, then the
        // same for search. The number after from is the lower bound of the bin, so "from_5" covers
        // batches of 5 to 8 vectors.
        for (auto const& [phase, sizes] : {std::pair{"build", build}, std::pair{"search", search}}) {
            std::string const prefix = std::string(phase) + "_batches";
            records.push_back({"quorvex", metric_text, 1, prefix, 0, double(sizes.batches)});
            records.push_back({"quorvex", metric_text, 1, prefix + "_mean", 0, sizes.mean});
            for (std::size_t bin = 0; bin != std::size(batch_sizes_t::bounds); ++bin)
                records.push_back({"quorvex", metric_text, 1, prefix + "_from_" + std::to_string(batch_sizes_t::bounds[bin]),
                                   0, sizes.shares[bin]});
            std::fprintf(stderr, "quorvex %s: %s batches: %.0f, %.2f vectors on average\n", metric_text, phase,
                         double(sizes.batches), sizes.mean);
        }
    }

    // An ordinary if on a constant, so the body is compiled in either build; measure_persistence
    // is therefore defined in both and throws in the one without the functions.
    if (persistence_available) {
        std::string const path =
            options.results_directory + "/quorvex-" + dataset.name + "-" + metric_text + ".index";
        // Works on the index in slot 0, which the counting above left at expansion 64; the
        // reopened copies are given that same breadth before their answers are compared. The path
        // names the data set and the metric, and the file is removed at the end.
        persistence_figures_t const figures =
            measure_persistence(*adapters[0], path, options.runs, dataset.queries);
        // A mismatch is a warning and the timings are recorded all the same, so the log is where
        // it shows.
        if (!figures.loaded_answers_match || !figures.viewed_answers_match)
            std::fprintf(stderr, "quorvex %s: a reopened index answers differently from the built one\n",
                         metric_text);
        std::string const library = adapters[0]->library();
        records.push_back({library, metric_text, 1, "save_seconds", 0, figures.save_seconds});
        records.push_back({library, metric_text, 1, "load_seconds", 0, figures.load_seconds});
        records.push_back({library, metric_text, 1, "view_seconds", 0, figures.view_seconds});
        records.push_back({library, metric_text, 1, "file_bytes", 0, double(figures.file_bytes)});
        records.push_back({library, metric_text, 1, "serialized_length", 0, double(figures.serialized_length)});
    }

    // The optional scenarios come last. They receive the data set rather than the adapters above,
    // and add their figures to the same records.
    scenario_options_t const scenario = scenario_options(options);
    if (!options.kinds.empty())
        measure_storage_kinds(scenario, dataset, metric, truth, options.kinds, records);
    if (options.churn)
        measure_churn(scenario, dataset, metric, records);
    if (options.exact)
        measure_exact_search(dataset, metric, options.threads, records);
    // Its sets are its own and measured under squared L2 only.
    if (options.hard && metric == metric_t::l2sq)
        measure_hard_data_sets(scenario, records);
}

/// The hard data sets alone, with their own report.
int run_hard_data_sets(options_t const& options) {
    // Needs neither the data set nor the metrics list, since measure_hard_data_sets is given
    // nothing but the scenario settings and the records.
    std::vector<record_t> records;
    measure_hard_data_sets(scenario_options(options), records);
    run_context_t context;
    context.date = today();
    context.dataset = "hard-data";
    context.processor = processor_name();
    context.hardware_threads = hardware_threads();
    // Both counts are fixed at 1 to match the "One build each" in the report, whatever --runs
    // says.
    context.runs = 1;
    context.serial_runs = 1;
    std::string const stem = options.results_directory + "/" + context.dataset;
    write_csv(stem + ".csv", context, records);
    std::ostringstream markdown;
    markdown << "Machine: " << context.processor << ", " << context.hardware_threads << " hardware threads. "
             << context.date << ". One build each.\n";
    write_hard_data_markdown(markdown, records);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // message below names it. An older report is replaced.
    std::ofstream(stem + ".md", std::ios::trunc) << markdown.str();
    std::cout << markdown.str();
    std::fprintf(stderr, "wrote %s.csv and %s.md\n", stem.c_str(), stem.c_str());
    return 0;
}

/// The compaction target alone, on random data, with its own report.
int run_compaction_target(options_t const& options) {
    // The size comes from --synthetic when given and is 24000 vectors of 64 dimensions otherwise;
    // --query_limit's 0 likewise becomes 1000 queries.
    std::size_t const count = options.synthetic ? options.synthetic_count : 24000;
    std::size_t const dimensions = options.synthetic ? options.synthetic_dimensions : 64;
    std::size_t const queries = options.query_limit ? options.query_limit : 1000;
    std::vector<record_t> records;
    scenario_options_t const scenario = scenario_options(options);
    measure_sparse_compaction(scenario, count, dimensions, queries, records);

    run_context_t context;
    context.date = today();
    // The size is part of the name, for example "sparse-24000x64", so runs of different sizes
    // write to different files.
    context.dataset = "sparse-" + std::to_string(count) + "x" + std::to_string(dimensions);
    context.base_count = count;
    context.query_count = queries;
    context.dimensions = dimensions;
    context.processor = processor_name();
    context.hardware_threads = hardware_threads();
    context.runs = options.runs;
    context.serial_runs = options.serial_runs;
    std::string const stem = options.results_directory + "/" + context.dataset;
    write_csv(stem + ".csv", context, records);
    std::ostringstream markdown;
    markdown << "Data: " << count << " Gaussian random vectors of " << dimensions << " dimensions, " << queries
             << " queries. Machine: " << context.processor << ", " << context.hardware_threads
             << " hardware threads. " << context.date << ". Medians of " << context.runs << " runs.\n";
    write_scenario_markdown(markdown, records, options.expansions);
    std::ofstream(stem + ".md", std::ios::trunc) << markdown.str();
    std::cout << markdown.str();
    std::fprintf(stderr, "wrote %s.csv and %s.md\n", stem.c_str(), stem.c_str());
    return 0;
}

} // namespace

// Picks what to run from the options and turns any exception, a bad option as well as a failed
// measurement, into one line on stderr and exit status 1. The scenarios with data of their own
// return early; the others load or draw the data set, cut it to the limits and then loop over the
// metrics.
int main(int argc, char** argv) {
    try {
        options_t const options = parse_options(argc, argv);
        // Comes before any index is built or kernel timed, because the set applies from this call
        // on. A name that cannot be honoured stops the run instead of measuring another set under
        // it.
        if (!options.kernels.empty() && !use_quorvex_kernels(options.kernels))
            throw std::invalid_argument("--kernels: this library or processor has no set '" + options.kernels + "'");
        // The result is ignored because the directory usually exists already, which mkdir reports
        // as a failure. It creates the last component alone, so for "bench/results" the parent has
        // to be there.
        mkdir(options.results_directory.c_str(), 0777);
        if (options.compaction_target_only)
            return run_compaction_target(options);
        if (options.hard_only)
            return run_hard_data_sets(options);

        dataset_t dataset;
        // Synthetic data is drawn with exactly the number of queries asked for, 10000 by default,
        // so --queries shortens nothing here and adds no suffix to the name.
        if (options.synthetic)
            dataset = make_synthetic_dataset(options.synthetic_count, options.query_limit ? options.query_limit : 10000,
                                             options.synthetic_dimensions, options.clusters);
        else
            dataset = load_idx_dataset(options.data_directory, options.dataset_name);
        // Worked out before the cuts below, which change the counts it compares. A limit at or
        // above the size of the data does not count as one.
        bool const limited = (options.base_limit && options.base_limit < dataset.base.count) ||
                             (options.query_limit && options.query_limit < dataset.queries.count);
        if (options.base_limit)
            truncate_rows(dataset.base, options.base_limit);
        if (options.query_limit)
            truncate_rows(dataset.queries, options.query_limit);
        if (dataset.base.count == 0 || dataset.queries.count == 0)
            throw std::runtime_error("no base vectors or no queries to measure");
        // Gives a shortened set its own name and so its own result files: 60000 base vectors cut
        // by --base 10000, with 10000 queries, add "-10000x10000".
        if (limited)
            dataset.name += "-" + std::to_string(dataset.base.count) + "x" + std::to_string(dataset.queries.count);

        run_context_t context;
        context.date = today();
        context.dataset = dataset.name;
        context.base_count = dataset.base.count;
        context.query_count = dataset.queries.count;
        context.dimensions = dataset.base.dimensions;
        context.processor = processor_name();
        context.hardware_threads = hardware_threads();
        context.runs = options.runs;
        context.serial_runs = options.serial_runs;
        // Filled after use_quorvex_kernels has run, so the set named for quorvex is the one the
        // measurements use, forced or not.
        context.libraries = {
            {"quorvex", quorvex_compile_options() + " (as `make test` builds it)",
             quorvex_kernels_in_use() + (options.kernels.empty() ? ", chosen at run time" : ", forced with --kernels")},
            {"hnswlib", hnswlib_compile_options(), hnswlib_kernel(dataset.base.dimensions) + ", chosen at compile time"},
            {"faiss", "Debian's prebuilt library, on " + faiss_blas(), "faiss's own choice"},
        };
        std::fprintf(stderr, "%s: %zu base vectors, %zu queries, %zu dimensions on %s (%zu threads)\n",
                     dataset.name.c_str(), dataset.base.count, dataset.queries.count, dataset.base.dimensions,
                     context.processor.c_str(), context.hardware_threads);

        // The builds alone go beside the whole run's files, not over them.
        std::string const stem =
            options.results_directory + "/" + dataset.name + (options.batch_build_only ? "-build-scenario" : "");
        // Grows over all metrics, and both files are written from the whole of it each time, so
        // the last version covers every metric.
        std::vector<record_t> records;
        std::ostringstream markdown;
        // Each metric goes through exactly one of three paths: the exact search alone, the builds
        // alone, or the full comparison.
        for (metric_t metric : options.metrics) {
            if (options.exact_only)
                measure_exact_search(dataset, metric, options.threads, records);
            else if (options.batch_build_only)
                measure_batch_build(scenario_options(options), dataset, metric,
                                    exact_neighbours(dataset, metric, recall_k, hardware_threads(),
                                                     options.results_directory),
                                    records);
            else
                measure_metric(options, dataset, metric, records);
            // Written after every metric, so that an interrupted long run keeps what it measured.
            write_csv(stem + ".csv", context, records);
            // Empties the text of the previous metric; without this the report for the second
            // metric would follow a copy of the first, which the records already include.
            markdown.str("");
            write_markdown(markdown, context, records, options.expansions);
            write_scenario_markdown(markdown, records, options.expansions);
            write_exact_markdown(markdown, records);
            std::ofstream(stem + ".md", std::ios::trunc) << markdown.str();
        }
        // Prints what the last pass wrote to the Markdown file. Progress goes to stderr
        // throughout, so stdout carries the report alone and can be redirected.
        std::cout << markdown.str();
        std::fprintf(stderr, "wrote %s.csv and %s.md\n", stem.c_str(), stem.c_str());
        return 0;
    } catch (std::exception const& failure) {
        std::fprintf(stderr, "quorvex_bench: %s\n", failure.what());
        return 1;
    }
}
