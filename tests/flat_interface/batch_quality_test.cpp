#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"

// The graphs that a batch and single additions build, on data that is hard
// for graphs: every node reachable from the entry node, every row found by
// its own vector, and the recall of single additions, with brute force as
// the oracle.

namespace {

std::string text(quorvex_error_t error) { return error ? error : ""; }

/// Rows of `dimensions` floats, and the rows an index holds before the batch.
struct data_set_t {
    std::size_t dimensions = 0;
    std::vector<float> rows;
    std::vector<float> before;
    std::size_t expansion_add = 0;
    std::size_t connectivity = 0;
    /// The rows before the batch added as a batch of their own, not one by one.
    bool before_in_batch = false;

    std::size_t count() const { return rows.size() / dimensions; }
    std::size_t before_count() const { return before.size() / dimensions; }
};

/// `clusters` Gaussian clusters of `each` points of spread `sd`, their centres
/// drawn uniformly from a cube of side `apart` at `offset`, the rows of one
/// cluster after those of the previous one, as data sorted by class comes.
std::vector<float> clustered(std::size_t clusters, std::size_t each, std::size_t dimensions, float sd, float apart,
                             unsigned seed, float offset = 0) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> uniform(0, apart);
    std::vector<float> centres(clusters * dimensions);
    for (float& value : centres)
        value = offset + uniform(random);
    std::vector<float> rows;
    for (std::size_t cluster = 0; cluster != clusters; ++cluster)
        for (std::size_t i = 0; i != each; ++i)
            for (std::size_t d = 0; d != dimensions; ++d)
                rows.push_back(centres[cluster * dimensions + d] + sd * normal(random));
    return rows;
}

data_set_t rows_of(std::size_t dimensions, std::vector<float> rows) {
    data_set_t data;
    data.dimensions = dimensions;
    data.rows = std::move(rows);
    return data;
}

quorvex_index_t make_index(data_set_t const& data) {
    quorvex_init_options_t options{};
    options.metric_kind = quorvex_metric_l2sq_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = data.dimensions;
    options.expansion_add = data.expansion_add;
    options.connectivity = data.connectivity;
    quorvex_error_t error = nullptr;
    quorvex_index_t const index = quorvex_init(&options, &error);
    EXPECT_EQ(error, nullptr) << text(error);
    quorvex_reserve(index, data.before_count() + data.count(), &error);
    quorvex_change_threads_add(index, 4, &error);
    quorvex_change_threads_search(index, 4, &error);
    EXPECT_EQ(error, nullptr) << text(error);
    std::vector<quorvex_key_t> keys(data.before_count());
    for (std::size_t i = 0; i != keys.size(); ++i)
        keys[i] = 1000000 + i;
    if (data.before_in_batch && !keys.empty())
        quorvex_add_batch(index, keys.data(), data.before.data(), keys.size(), data.dimensions * sizeof(float),
                          quorvex_scalar_f32_k, 4, &error);
    else
        for (std::size_t i = 0; i != keys.size(); ++i)
            quorvex_add(index, keys[i], data.before.data() + i * data.dimensions, quorvex_scalar_f32_k, &error);
    EXPECT_EQ(error, nullptr) << text(error);
    return index;
}

/// The batch on 4 threads, or one addition a row: row i under key i.
quorvex_index_t built(data_set_t const& data, bool batch) {
    quorvex_index_t const index = make_index(data);
    quorvex_error_t error = nullptr;
    std::vector<quorvex_key_t> keys(data.count());
    for (std::size_t i = 0; i != keys.size(); ++i)
        keys[i] = i;
    if (batch)
        quorvex_add_batch(index, keys.data(), data.rows.data(), data.count(), data.dimensions * sizeof(float),
                          quorvex_scalar_f32_k, 4, &error);
    else
        for (std::size_t i = 0; i != keys.size() && !error; ++i)
            quorvex_add(index, keys[i], data.rows.data() + i * data.dimensions, quorvex_scalar_f32_k, &error);
    EXPECT_EQ(error, nullptr) << text(error);
    return index;
}

struct quality_t {
    std::size_t faults = 0, unreachable = 0;
    /// Rows whose own key is among their 10 results.
    std::size_t found_self = 0;
    /// Share of the exact 10 nearest found; a result as close as the tenth counts, for ties.
    double recall = 0;
};

quality_t quality_of(quorvex_index_t index, data_set_t const& data) {
    quality_t quality;
    quorvex_error_t error = nullptr;
    quorvex_verification_t report{};
    quorvex_verify(index, nullptr, &report, nullptr, 0, &error);
    EXPECT_EQ(error, nullptr) << text(error);
    quality.faults = report.faults;
    quality.unreachable = report.unreachable;

    std::size_t const n = data.count(), k = 10, stride = data.dimensions * sizeof(float);
    std::vector<quorvex_key_t> exact_keys(n * k);
    std::vector<float> exact(n * k);
    quorvex_exact_search(data.rows.data(), n, stride, data.rows.data(), n, stride, quorvex_scalar_f32_k,
                         data.dimensions, quorvex_metric_l2sq_k, k, 4, exact_keys.data(), k * sizeof(quorvex_key_t),
                         exact.data(), k * sizeof(float), &error);
    std::vector<quorvex_key_t> keys(n * k);
    std::vector<float> distances(n * k);
    std::vector<size_t> found(n);
    quorvex_search_batch(index, data.rows.data(), n, stride, quorvex_scalar_f32_k, k, 4, keys.data(),
                         distances.data(), found.data(), &error);
    EXPECT_EQ(error, nullptr) << text(error);
    std::size_t hits = 0;
    for (std::size_t row = 0; row != n; ++row) {
        float const tenth = exact[row * k + std::min(k, n) - 1];
        bool self = false;
        for (std::size_t j = 0; j != found[row]; ++j) {
            hits += distances[row * k + j] <= tenth;
            self = self || keys[row * k + j] == row;
        }
        quality.found_self += self;
    }
    quality.recall = double(hits) / double(n * std::min(k, n));
    return quality;
}

} // namespace

TEST(FlatBatchQuality, HardDataSetsAreLinkedAsWellAsBySingleAdditions) {
    struct case_t {
        char const* name;
        std::function<data_set_t()> make;
    };
    case_t const cases[] = {
        {"20 tight clusters far apart, sorted by cluster", [] { return rows_of(8, clustered(20, 50, 8, 0.01f, 30, 1)); }},
        {"a regular grid",
         [] {
             data_set_t data;
             data.dimensions = 2;
             for (int i = 0; i != 30; ++i)
                 for (int j = 0; j != 30; ++j)
                     data.rows.insert(data.rows.end(), {float(i), float(j)});
             return data;
         }},
        {"a tiny clustered set, measured to one decimal, expansion 10",
         [] {
             data_set_t data;
             data.dimensions = 4;
             data.expansion_add = 10;
             std::vector<float> rows = clustered(3, 50, 4, 0.4f, 4, 2, 2);
             for (float& value : rows)
                 value = std::round(value * 10) / 10;
             for (std::size_t i = 0; i != rows.size() / 4; ++i) {
                 bool seen = false;
                 for (std::size_t j = 0; j != data.count() && !seen; ++j)
                     seen = std::equal(rows.begin() + i * 4, rows.begin() + i * 4 + 4, data.rows.begin() + j * 4);
                 if (!seen)
                     data.rows.insert(data.rows.end(), rows.begin() + i * 4, rows.begin() + i * 4 + 4);
             }
             return data;
         }},
        {"every row twice",
         [] {
             data_set_t data = rows_of(8, clustered(5, 100, 8, 1, 10, 3));
             std::vector<float> const copy = data.rows;
             data.rows.insert(data.rows.end(), copy.begin(), copy.end());
             return data;
         }},
        {"fewer rows than one round", [] { return rows_of(8, clustered(4, 10, 8, 0.05f, 10, 4)); }},
        {"a batch far from the vectors already indexed",
         [] {
             data_set_t data = rows_of(8, clustered(5, 400, 8, 0.5f, 10, 6, 100));
             data.before = clustered(5, 100, 8, 0.5f, 10, 5);
             return data;
         }},
    };
    for (case_t const& test : cases) {
        data_set_t const data = test.make();
        quorvex_index_t const batch = built(data, true);
        quorvex_index_t const single = built(data, false);
        quality_t const batched = quality_of(batch, data), added = quality_of(single, data);
        EXPECT_EQ(batched.unreachable, 0u) << test.name;
        EXPECT_EQ(batched.faults, 0u) << test.name;
        EXPECT_EQ(added.faults, 0u) << test.name << ", single additions";
        EXPECT_EQ(batched.found_self, data.count()) << test.name;
        EXPECT_GE(batched.recall, added.recall - 0.005) << test.name;
        quorvex_free(batch, nullptr);
        quorvex_free(single, nullptr);
    }
}

namespace {

/// Rows of the index, those before the batch included, whose own vector a
/// search for it with a beam as wide as the index does not return.
std::size_t rows_not_found(quorvex_index_t index, data_set_t const& data) {
    std::vector<float> rows = data.before;
    rows.insert(rows.end(), data.rows.begin(), data.rows.end());
    std::size_t const n = rows.size() / data.dimensions;
    quorvex_search_options_t options{};
    options.expansion = n;
    std::vector<quorvex_key_t> keys(n);
    std::vector<float> distances(n);
    std::vector<size_t> found(n);
    quorvex_error_t error = nullptr;
    quorvex_search_batch_with_options(index, rows.data(), n, data.dimensions * sizeof(float), quorvex_scalar_f32_k, 1,
                                      4, &options, keys.data(), distances.data(), found.data(), &error);
    EXPECT_EQ(error, nullptr) << text(error);
    std::size_t missed = 0;
    for (std::size_t row = 0; row != n; ++row)
        missed += found[row] != 1 || distances[row] != 0;
    return missed;
}

} // namespace

// Lists of four links on random rows of 64 dimensions drop the last link
// into about one node in ten of an upper level and one in twenty on level 0;
// with lists of two on clustered rows, every cell of a node's neighbours can
// be the only way in to another node, so that none of them can host it.
// Short lists also close groups of nodes, a tight cluster or a small batch
// linked among itself, whose lists name only each other: a search entering
// level 0 there never leaves, and a row elsewhere is not found however wide
// the beam, though every node is reachable from the entry node.
TEST(FlatBatchQuality, NoNodeIsLeftWithoutAWayInOrOutEvenWithShortLists) {
    struct case_t {
        char const* name;
        std::size_t dimensions, connectivity, expansion_add;
        std::vector<float> rows, before;
    };
    case_t const cases[] = {
        {"random rows, connectivity 4", 64, 4, 0, clustered(1, 3000, 64, 1, 0, 7), {}},
        {"20 clusters, connectivity 2", 8, 2, 0, clustered(20, 50, 8, 0.3f, 10, 1), {}},
        {"20 other clusters, connectivity 2", 8, 2, 0, clustered(20, 50, 8, 0.3f, 10, 2), {}},
        {"random rows, connectivity 2, expansion 10", 64, 2, 10, clustered(1, 3000, 64, 1, 0, 7), {}},
        {"random rows, connectivity 3, expansion 32", 64, 3, 32, clustered(1, 3000, 64, 1, 0, 7), {}},
        {"20 tight clusters far apart, connectivity 2", 8, 2, 32, clustered(20, 50, 8, 0.01f, 30, 1), {}},
        {"every row twice, connectivity 2", 8, 2, 0,
         [] {
             std::vector<float> rows = clustered(5, 100, 8, 1, 10, 3);
             std::vector<float> const copy = rows;
             rows.insert(rows.end(), copy.begin(), copy.end());
             return rows;
         }(),
         {}},
        {"150 rows into 2,400 of 12 clusters, connectivity 6, expansion 10", 8, 6, 10,
         clustered(3, 50, 8, 0.5f, 10, 8), clustered(12, 200, 8, 0.5f, 10, 9)},
        {"150 rows far from 2,400, connectivity 3, expansion 10", 8, 3, 10, clustered(3, 50, 8, 0.5f, 10, 8, 50),
         clustered(12, 200, 8, 0.5f, 10, 9)},
        {"uniform rows of 16 dimensions, connectivity 2", 16, 2, 0,
         [] {
             std::mt19937 random(7);
             std::uniform_real_distribution<float> uniform(0, 1);
             std::vector<float> rows(3000 * 16);
             for (float& value : rows)
                 value = uniform(random);
             return rows;
         }(),
         {}},
    };
    for (case_t const& test : cases) {
        data_set_t data = rows_of(test.dimensions, test.rows);
        data.before = test.before;
        data.before_in_batch = true;
        data.connectivity = test.connectivity;
        data.expansion_add = test.expansion_add;
        quorvex_index_t const index = built(data, true);
        quorvex_error_t error = nullptr;
        quorvex_verification_t report{};
        quorvex_verify(index, nullptr, &report, nullptr, 0, &error);
        EXPECT_EQ(error, nullptr) << text(error);
        EXPECT_EQ(report.unreachable, 0u) << test.name;
        EXPECT_EQ(report.faults, 0u) << test.name;
        EXPECT_EQ(rows_not_found(index, data), 0u) << test.name;
        quorvex_free(index, nullptr);
    }
}

namespace {

/// Rows `from` .. `to` added one quorvex_add call each, under key 1000 + i,
/// from `threads` threads taking rows in turn.
void add_rows_on_threads(quorvex_index_t index, data_set_t const& data, std::size_t from, std::size_t to,
                         std::size_t threads) {
    std::atomic<std::size_t> next{from};
    std::atomic<std::size_t> failures{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t != threads; ++t)
        workers.emplace_back([&] {
            quorvex_error_t error = nullptr;
            for (std::size_t i = next++; i < to; i = next++)
                quorvex_add(index, 1000 + i, data.rows.data() + i * data.dimensions, quorvex_scalar_f32_k, &error);
            failures += error != nullptr;
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(failures.load(), 0u);
}

} // namespace

// Each of these left between 5 and 31 nodes that no search could reach when
// a neighbour's re-selection dropped a node's last link, on one thread as on
// several; counting the lists that name a node still let 8 threads cut off
// up to 11 in 3,000, pairs of nodes each keeping the other's way in. One removes every other entry of its first half and adds its
// second half into their slots; one saves and loads its first half, whose
// lists the loaded index must count again before the second half drops any.
TEST(FlatSingleAdditionQuality, NoNodeLosesItsLastWayIn) {
    struct case_t {
        char const* name;
        std::size_t dimensions, connectivity, expansion_add;
        std::vector<float> rows;
        bool reuse = false;
        bool reload = false;
    };
    case_t const cases[] = {
        {"random rows of 32 dimensions, connectivity 8", 32, 8, 64, clustered(1, 3000, 32, 1, 0, 7)},
        {"random rows of 8 dimensions, connectivity 3", 8, 3, 64, clustered(1, 3000, 8, 1, 0, 7)},
        {"10 clusters of 8 dimensions, connectivity 4", 8, 4, 64, clustered(10, 300, 8, 1, 5, 11)},
        {"random rows of 64 dimensions", 64, 16, 64, clustered(1, 3000, 64, 1, 0, 7)},
        {"10 clusters of 32 dimensions, connectivity 8", 32, 8, 64, clustered(10, 300, 32, 1, 5, 11)},
        {"removed slots reused, connectivity 8", 32, 8, 64, clustered(10, 400, 32, 1, 5, 10), true},
        {"half added, saved and loaded, then the rest", 32, 8, 64, clustered(1, 3000, 32, 1, 0, 7), false, true},
    };
    for (case_t const& test : cases)
        for (std::size_t threads : {1, 8}) {
            data_set_t data = rows_of(test.dimensions, test.rows);
            data.connectivity = test.connectivity;
            data.expansion_add = test.expansion_add;
            quorvex_index_t const index = make_index(data);
            quorvex_error_t error = nullptr;
            quorvex_change_threads_add(index, threads, &error);
            std::size_t const count = data.count(), half = count / 2;
            if (test.reuse) {
                add_rows_on_threads(index, data, 0, half, threads);
                for (std::size_t i = 0; i < half; i += 2)
                    quorvex_remove(index, 1000 + i, &error);
                add_rows_on_threads(index, data, half, count, threads);
            } else if (test.reload) {
                add_rows_on_threads(index, data, 0, half, threads);
                std::vector<char> saved(quorvex_serialized_length(index, &error));
                quorvex_save_buffer(index, saved.data(), saved.size(), &error);
                quorvex_load_buffer(index, saved.data(), saved.size(), &error);
                EXPECT_EQ(error, nullptr) << text(error);
                quorvex_reserve(index, count, &error);
                quorvex_change_threads_add(index, threads, &error);
                add_rows_on_threads(index, data, half, count, threads);
            } else {
                add_rows_on_threads(index, data, 0, count, threads);
            }
            EXPECT_EQ(error, nullptr) << text(error);
            quorvex_verification_t report{};
            quorvex_verify(index, nullptr, &report, nullptr, 0, &error);
            EXPECT_EQ(error, nullptr) << text(error);
            EXPECT_EQ(report.unreachable, 0u) << test.name << ", " << threads << " threads";
            EXPECT_EQ(report.faults, 0u) << test.name << ", " << threads << " threads";
            quorvex_free(index, nullptr);
        }
}
