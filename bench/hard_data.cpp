/*
 * Generates fixed-seed vector sets, scores approximate indexes over them against brute force, and
 * prints the outcome as a Markdown table. For each set, `measure_hard_data_sets` computes the
 * exact distance of every row's tenth neighbour, then hands it to the build functions, which time
 * an index, search it and let `score` judge the keys found. All of them number vectors alike: the
 * earlier rows first, then the set's own. The results travel only as records whose figure names
 * start with "hard_", and `write_hard_data_markdown` finds them again by rebuilding those names,
 * so measuring has to come first and the two spellings must stay in step.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adapters.hpp"
#include "quorvex.h"
#include "scenarios.hpp"

// Small data sets that are hard for graphs, each built three ways on the
// run's threads: one batch addition, single additions from every thread,
// and hnswlib. Every row is then searched with its own vector.

namespace ostra::quorvex::bench {
namespace {

// Neighbours asked for per row. The figure name "recall_at_10" and the table's heading spell the
// number out, so they have to change with it.
constexpr std::size_t k = 10;
constexpr std::size_t search_expansion = 64;

/// One hard data set: its rows, the rows indexed before them, and the
/// insertion breadth of every library.
struct hard_set_t {
    /// Short name used in the figures' names.
    char const* id = "";
    char const* description = "";
    std::size_t dimensions = 0;
    // Row-major, `dimensions` floats a row; the row count is always derived as size divided by
    // `dimensions`.
    std::vector<float> rows;
    // Takes keys 0 up to its row count, so the set's own rows are keyed after it; empty when
    // nothing is indexed first.
    std::vector<float> before;
    // Qualified because the member's own name hides the namespace constant inside the struct.
    std::size_t expansion_add = bench::expansion_add;
};

/// `clusters` Gaussian clusters of `each` rows of spread `sd`, centres drawn
/// from a cube of side `apart` at `offset`, one cluster after another.
std::vector<float> clustered(std::size_t clusters, std::size_t each, std::size_t dimensions, float sd, float apart,
                             unsigned seed, float offset = 0) {
    // A fixed seed repeats the same rows on each call, which keeps runs with one standard library
    // comparable.
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> uniform(0, apart);
    std::vector<float> centres(clusters * dimensions);
    for (float& value : centres)
        value = offset + uniform(random);
    // Rows of one cluster stay adjacent, so an index taking them in order sees a whole cluster
    // before the first row of the next.
    std::vector<float> rows;
    for (std::size_t cluster = 0; cluster != clusters; ++cluster)
        for (std::size_t i = 0; i != each; ++i)
            for (std::size_t d = 0; d != dimensions; ++d)
                rows.push_back(centres[cluster * dimensions + d] + sd * normal(random));
    return rows;
}

hard_set_t set_of(char const* id, char const* description, std::size_t dimensions, std::vector<float> rows,
                  std::vector<float> before = {}, std::size_t expansion = expansion_add) {
    hard_set_t set;
    set.id = id;
    set.description = description;
    set.dimensions = dimensions;
    set.rows = std::move(rows);
    set.before = std::move(before);
    set.expansion_add = expansion;
    return set;
}

std::vector<hard_set_t> hard_sets() {
    std::vector<hard_set_t> sets;
    sets.push_back(set_of("clusters", "20 tight clusters x 50, 8-d, sd 0.01, sorted", 8,
                          clustered(20, 50, 8, 0.01f, 30, 1)));
    // Full of ties: an inner point has itself at 0, four neighbours at squared distance 1, four at
    // 2 and four at 4. The tenth place therefore falls among four equally good points, and which
    // one a library returns must not affect its score.
    std::vector<float> grid;
    for (int i = 0; i != 30; ++i)
        for (int j = 0; j != 30; ++j)
            grid.insert(grid.end(), {float(i), float(j)});
    sets.push_back(set_of("grid", "30 x 30 integer grid", 2, grid));
    std::vector<float> twice = clustered(5, 100, 8, 1, 10, 3);
    // Inserting a vector's own range into itself is not allowed, since growing may move the
    // elements being read; hence the separate copy. Row i and row i + 500 end up identical.
    std::vector<float> const copy = twice;
    twice.insert(twice.end(), copy.begin(), copy.end());
    sets.push_back(set_of("twice", "500 rows, every row twice", 8, twice));
    // Centres lie between 2 and 6 in each coordinate. Rounding to tenths, 2.34 becoming 2.3, puts
    // the rows on a coarse lattice where equal distances are common.
    std::vector<float> tiny = clustered(3, 50, 4, 0.4f, 4, 2, 2);
    for (float& value : tiny)
        value = std::round(value * 10) / 10;
    sets.push_back(set_of("tiny", "150 clustered rows to one decimal, expansion_add 10", 4, tiny, {}, 10));
    sets.push_back(set_of("small", "40 rows, fewer than one round", 8, clustered(4, 10, 8, 0.05f, 10, 4)));
    // The offset puts each centre coordinate between 100 and 110, while the 500 earlier rows have
    // theirs between 0 and 10. The new rows must thus link up among themselves in a graph whose
    // existing nodes are all remote.
    sets.push_back(set_of("far", "2,000 rows 100 away from 500 indexed", 8, clustered(5, 400, 8, 0.5f, 10, 6, 100),
                          clustered(5, 100, 8, 0.5f, 10, 5)));
    return sets;
}

// A null error means success; otherwise it is the message text, which goes into the exception.
void check(quorvex_error_t error, char const* what) {
    if (error)
        throw std::runtime_error(std::string("quorvex: ") + what + ": " + error);
}

float squared_distance(float const* a, float const* b, std::size_t dimensions) {
    float sum = 0;
    for (std::size_t i = 0; i != dimensions; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

/// What one build gave.
struct outcome_t {
    double seconds = 0;
    /// Share of the exact 10 nearest found; a result as close as the tenth counts, for ties.
    double recall = 0;
    /// Share of rows with a result at distance 0: their own vector or a copy.
    double found_self = 0;
    /// Node and level pairs no search reaches; negative when the library cannot tell.
    double unreachable = -1;
};

/// Scores `found_keys` (k per row of the set, keys as positions among
/// before + rows) against the exact tenth distances.
void score(hard_set_t const& set, std::vector<float> const& all, std::vector<std::uint64_t> const& found_keys,
           std::vector<float> const& tenth, outcome_t& outcome) {
    // `wanted` is the most hits a row can score, smaller than k only when fewer than k vectors are
    // indexed.
    std::size_t const dimensions = set.dimensions, count = set.rows.size() / dimensions;
    std::size_t const indexed = all.size() / dimensions, wanted = std::min(k, indexed);
    std::size_t hits = 0, selves = 0;
    for (std::size_t row = 0; row != count; ++row) {
        bool self = false;
        for (std::size_t j = 0; j != k; ++j) {
            std::uint64_t const key = found_keys[row * k + j];
            // Skips the filler key that marks places where a search returned fewer than k results;
            // it would otherwise index past the end of `all`.
            if (key >= indexed)
                continue;
            float const distance = squared_distance(set.rows.data() + row * dimensions, all.data() + key * dimensions,
                                                    dimensions);
            // Judged by distance, not by key, so any of several tied neighbours counts. The small
            // relative slack absorbs rounding differences between this sum and the library's: a
            // tenth distance of 4 admits results up to about 4.00004.
            hits += distance <= tenth[row] * (1 + 1e-5f);
            // Comparing with exactly 0 works because a row and its entry in `all` hold the same
            // floats, so each difference vanishes.
            self = self || distance == 0;
        }
        selves += self;
    }
    outcome.recall = double(hits) / double(count * wanted);
    outcome.found_self = double(selves) / double(count);
}

/// This library's index over the set, by one batch or by single additions
/// from `threads` threads; the earlier rows are added first, one at a time.
outcome_t build_quorvex(hard_set_t const& set, std::vector<float> const& tenth, std::vector<float> const& all,
                        bool batch, std::size_t threads) {
    std::size_t const dimensions = set.dimensions, before = set.before.size() / dimensions;
    std::size_t const count = set.rows.size() / dimensions;
    quorvex_init_options_t options{};
    options.metric_kind = quorvex_metric_l2sq_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = dimensions;
    options.connectivity = connectivity;
    options.expansion_add = set.expansion_add;
    options.expansion_search = search_expansion;
    quorvex_error_t error = nullptr;
    quorvex_index_t const index = quorvex_init(&options, &error);
    check(error, "init");
    // Frees the index on every way out, including the exceptions thrown below.
    std::unique_ptr<void, void (*)(void*)> owner(index, [](void* handle) { quorvex_free(handle, nullptr); });
    // Room for the earlier rows and the set together is reserved before several threads start
    // adding.
    quorvex_reserve(index, before + count, &error);
    quorvex_change_threads_add(index, threads, &error);
    quorvex_change_threads_search(index, threads, &error);
    check(error, "reserve");
    for (std::size_t i = 0; i != before; ++i)
        quorvex_add(index, i, set.before.data() + i * dimensions, quorvex_scalar_f32_k, &error);
    check(error, "add the earlier rows");

    outcome_t outcome;
    // Started after the earlier rows are in, so only the set's own rows are timed.
    stopwatch_t const watch;
    if (batch) {
        std::vector<quorvex_key_t> keys(count);
        // Continues after the earlier rows: with 500 of them, row 0 gets key 500, its position in
        // `all`.
        for (std::size_t i = 0; i != count; ++i)
            keys[i] = before + i;
        quorvex_add_batch(index, keys.data(), set.rows.data(), count, dimensions * sizeof(float),
                          quorvex_scalar_f32_k, threads, &error);
        check(error, "add_batch");
    } else {
        // Each task keeps its own error variable because tasks run at once; they share only this
        // atomic flag, and the exception is raised on the calling thread once `parallel_for` has
        // returned.
        std::atomic<bool> failed{false};
        parallel_for(count, threads, [&](std::size_t i) {
            quorvex_error_t added = nullptr;
            quorvex_add(index, before + i, set.rows.data() + i * dimensions, quorvex_scalar_f32_k, &added);
            if (added)
                failed = true;
        });
        if (failed)
            throw std::runtime_error("quorvex: a single addition failed");
    }
    outcome.seconds = watch.seconds();

    quorvex_verification_t report{};
    quorvex_verify(index, nullptr, &report, nullptr, 0, &error);
    check(error, "verify");
    outcome.unreachable = double(report.unreachable);
    std::vector<quorvex_key_t> keys(count * k);
    std::vector<float> distances(count * k);
    std::vector<std::size_t> found(count);
    quorvex_search_batch(index, set.rows.data(), count, dimensions * sizeof(float), quorvex_scalar_f32_k, k,
                         threads, keys.data(), distances.data(), found.data(), &error);
    check(error, "search");
    // The largest 64-bit value is no valid position, so `score` passes over unfilled places.
    // Copying the key array whole would let its unused zeros pass for position 0.
    std::vector<std::uint64_t> found_keys(count * k, ~std::uint64_t(0));
    for (std::size_t row = 0; row != count; ++row)
        for (std::size_t j = 0; j != found[row]; ++j)
            found_keys[row * k + j] = keys[row * k + j];
    score(set, all, found_keys, tenth, outcome);
    return outcome;
}

// Leaves `unreachable` at -1, so no such record is made and the table shows a dash.
outcome_t build_hnswlib(hard_set_t const& set, std::vector<float> const& tenth, std::vector<float> const& all,
                        std::size_t threads) {
    std::size_t const dimensions = set.dimensions, count = set.rows.size() / dimensions;
    std::unique_ptr<adapter_t> const hnswlib = make_hnswlib_adapter(metric_t::l2sq, dimensions, set.expansion_add);
    // The adapter keys by row position, so building over `all` gives the same numbering as the
    // quorvex builds.
    matrix_t base;
    base.count = all.size() / dimensions;
    base.dimensions = dimensions;
    base.values = all;
    outcome_t outcome;
    stopwatch_t const watch;
    hnswlib->build(base, threads);
    outcome.seconds = watch.seconds();
    hnswlib->set_expansion(search_expansion);
    std::vector<std::uint64_t> found_keys(count * k);
    for (std::size_t row = 0; row != count; ++row)
        hnswlib->search(set.rows.data() + row * dimensions, k, found_keys.data() + row * k);
    score(set, all, found_keys, tenth, outcome);
    return outcome;
}

} // namespace

void measure_hard_data_sets(scenario_options_t const& options, std::vector<record_t>& records) {
    // A thread count of 0 is raised to 1.
    std::size_t const threads = std::max<std::size_t>(options.threads, 1);
    for (hard_set_t const& set : hard_sets()) {
        std::size_t const dimensions = set.dimensions, count = set.rows.size() / dimensions;
        // The order defines the keys: earlier rows first, then the set's.
        std::vector<float> all = set.before;
        all.insert(all.end(), set.rows.begin(), set.rows.end());
        std::size_t const indexed = all.size() / dimensions, wanted = std::min(k, indexed);
        std::vector<quorvex_key_t> exact_keys(count * wanted);
        std::vector<float> exact(count * wanted);
        quorvex_error_t error = nullptr;
        // Every query is itself among the indexed vectors, so its list includes its own entry at
        // distance 0 and the tenth place is the ninth other vector.
        quorvex_exact_search(all.data(), indexed, dimensions * sizeof(float), set.rows.data(), count,
                             dimensions * sizeof(float), quorvex_scalar_f32_k, dimensions, quorvex_metric_l2sq_k,
                             wanted, threads, exact_keys.data(), wanted * sizeof(quorvex_key_t), exact.data(),
                             wanted * sizeof(float), &error);
        check(error, "exact search");
        std::vector<float> tenth(count);
        // The last of a row's `wanted` distances is its farthest: with 10 a row, row 3 reads
        // element 39.
        for (std::size_t row = 0; row != count; ++row)
            tenth[row] = exact[row * wanted + wanted - 1];

        struct built_t {
            char const* library;
            outcome_t outcome;
        };
        // A braced list is evaluated left to right, so the builds run one after another, each
        // index freed before the next begins.
        built_t const built[] = {
            {"quorvex batch", build_quorvex(set, tenth, all, true, threads)},
            {"quorvex", build_quorvex(set, tenth, all, false, threads)},
            {"hnswlib", build_hnswlib(set, tenth, all, threads)},
        };
        for (built_t const& one : built) {
            // Gives names such as "hard_grid_recall_at_10".
            std::string const prefix = std::string("hard_") + set.id + "_";
            records.push_back({one.library, "l2sq", threads, prefix + "build_seconds", 0, one.outcome.seconds});
            records.push_back({one.library, "l2sq", threads, prefix + "recall_at_10", search_expansion,
                               one.outcome.recall});
            records.push_back({one.library, "l2sq", threads, prefix + "found_self", search_expansion,
                               one.outcome.found_self});
            if (one.outcome.unreachable >= 0)
                records.push_back({one.library, "l2sq", threads, prefix + "unreachable", 0, one.outcome.unreachable});
        }
        std::fprintf(stderr, "hard data: %s done\n", set.description);
    }
}

void write_hard_data_markdown(std::ostream& out, std::vector<record_t> const& records) {
    // Returns the first match, or null when there is none; the pointer refers into `records`.
    auto const value = [&](std::string const& library, std::string const& figure) -> record_t const* {
        for (record_t const& record : records)
            if (record.library == library && record.figure == figure)
                return &record;
        return nullptr;
    };
    bool any = false;
    for (record_t const& record : records)
        any = any || record.figure.rfind("hard_", 0) == 0;
    // Without hard-data records not even the heading is written.
    if (!any)
        return;
    std::size_t threads = 0;
    for (record_t const& record : records)
        if (record.figure.rfind("hard_", 0) == 0)
            threads = record.threads;
    out << "\n### Hard data sets: squared L2, connectivity 16, built on " << threads
        << " threads; every row searched with its own vector, k = 10 at expansion " << search_expansion
        << "\n\nrecall@10 against brute force / share of rows finding themselves (a result at distance 0) / "
           "node and level pairs no search reaches / build seconds\n\n"
        << "| data | quorvex batch | quorvex additions | hnswlib |\n|---|---|---|---|\n";
    // Must match the library names recorded above, in the order of the table's columns.
    char const* const libraries[] = {"quorvex batch", "quorvex", "hnswlib"};
    // The sets are generated again only for their ids and descriptions.
    for (hard_set_t const& set : hard_sets()) {
        std::string const prefix = std::string("hard_") + set.id + "_";
        out << "| " << set.description;
        for (char const* library : libraries) {
            record_t const* recall = value(library, prefix + "recall_at_10");
            record_t const* self = value(library, prefix + "found_self");
            record_t const* lost = value(library, prefix + "unreachable");
            record_t const* seconds = value(library, prefix + "build_seconds");
            char cell[128];
            // A missing unreachable count prints as a dash, other missing figures as 0. The
            // temporary string behind `c_str()` lives until the call ends, and `snprintf` cuts the
            // text rather than overrun `cell`.
            std::snprintf(cell, sizeof cell, " | %.4f / %.4f / %s / %.4f", recall ? recall->value : 0.0,
                          self ? self->value : 0.0, lost ? std::to_string(std::size_t(lost->value)).c_str() : "–",
                          seconds ? seconds->value : 0.0);
            out << cell;
        }
        out << " |\n";
    }
}

} // namespace ostra::quorvex::bench
