#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/code_walk.hpp"
#include "engine/graph/round_workers.hpp"
#include "engine/metrics/casts.hpp"
#include "engine/metrics/numeric_metrics.hpp"
#include "engine/metrics/scalar_types.hpp"

// Codes trained in runs of slots, spread over threads, are those trained at
// once; and what a walk proves from codes: which candidates may be among the
// nearest, and which exact distances the codes give.

using namespace ostra::quorvex;

namespace {

constexpr std::size_t dimensions = 10;

/// Vectors of `count` slots around two far centres; every 97th slot holds none.
vector_store_t stored_vectors(std::size_t count) {
    vector_store_t store;
    store.shape(dimensions * sizeof(float), 0);
    EXPECT_TRUE(store.reserve(count));
    std::mt19937 generator(23);
    std::normal_distribution<float> normal;
    for (std::size_t slot = 0; slot != count; ++slot) {
        if (slot % 97 == 3)
            continue;
        std::byte* block = store.allocate_block();
        float row[dimensions];
        for (float& value : row)
            value = normal(generator) + (slot % 2 ? 40.0f : -5.0f);
        std::memcpy(block, row, sizeof row);
        store.publish(static_cast<vector_store_t::slot_t>(slot), block);
    }
    return store;
}

/// The codes of every slot, empty for a slot without them.
std::vector<std::vector<std::int8_t>> codes_of(code_walk_t const& walk, std::size_t count) {
    std::vector<std::vector<std::int8_t>> codes(count);
    for (std::size_t slot = 0; slot != count; ++slot)
        if (std::byte const* block = walk.proxy().codes->vector_at(static_cast<vector_store_t::slot_t>(slot))) {
            auto const* bytes = reinterpret_cast<std::int8_t const*>(block);
            codes[slot].assign(bytes, bytes + dimensions);
        }
    return codes;
}

} // namespace

TEST(CodeWalk, TrainingInRunsOnAnyThreadsCodesAsTrainingAtOnce) {
    std::size_t const count = 3 * code_walk_t::train_run_slots + 17;
    vector_store_t const store = stored_vectors(count);
    for (metric_kind_t kind : {metric_kind_t::l2sq_k, metric_kind_t::ip_k, metric_kind_t::cos_k}) {
        metric_punned_t const metric = metric_punned_t::builtin(dimensions, kind, scalar_kind_t::f32_k);
        // Slots from 1000 on are left out of the ranges, though coded.
        auto const live = [](vector_store_t::slot_t slot) noexcept { return slot < 1000; };
        code_walk_t at_once;
        ASSERT_TRUE(at_once.activate(metric, nullptr) && at_once.reserve(count, 1));
        ASSERT_TRUE(at_once.train(store, count, live));
        auto const expected = codes_of(at_once, count);
        EXPECT_TRUE(expected[3].empty());
        for (std::size_t threads : {1, 4}) {
            detail::round_workers_t workers(threads);
            code_walk_t in_runs;
            ASSERT_TRUE(in_runs.activate(metric, nullptr) && in_runs.reserve(count, workers.size()));
            ASSERT_TRUE(in_runs.train_in_runs(store, count, live, [&](std::size_t runs, auto const& item) noexcept {
                workers.run(runs, item);
            }));
            EXPECT_EQ(in_runs.trained_count(), at_once.trained_count());
            EXPECT_TRUE(codes_of(in_runs, count) == expected) << static_cast<char>(kind) << " on " << threads;
        }
    }
}

namespace {

/// Rows stored in `kind` with their codes trained on the first `trained`,
/// the rest coded with those ranges as single additions are.
struct coded_t {
    metric_punned_t metric;
    casts_punned_t casts;
    std::size_t dimensions;
    vector_store_t vectors;
    code_walk_t walk;

    coded_t(metric_kind_t metric_kind, scalar_kind_t kind, std::vector<std::vector<double>> const& rows,
            std::size_t trained)
        : metric(metric_punned_t::builtin(rows.front().size(), metric_kind, kind)),
          casts(casts_punned_t::make(kind)), dimensions(rows.front().size()) {
        vectors.shape(bytes_per_vector(dimensions, kind));
        EXPECT_TRUE(vectors.reserve(rows.size()));
        for (std::size_t slot = 0; slot != rows.size(); ++slot) {
            std::byte* const block = vectors.allocate_block();
            EXPECT_TRUE(casts.from_f64(rows[slot].data(), dimensions, block) || kind == scalar_kind_t::f64_k);
            if (kind == scalar_kind_t::f64_k)
                std::memcpy(block, rows[slot].data(), dimensions * sizeof(double));
            vectors.publish(static_cast<std::uint32_t>(slot), block);
        }
        EXPECT_TRUE(walk.activate(metric, casts.to_f32));
        EXPECT_TRUE(walk.reserve(rows.size(), 1));
        EXPECT_TRUE(walk.train(vectors, trained, [](std::uint32_t) noexcept { return true; }));
        EXPECT_TRUE(walk.encode_all(vectors, trained, rows.size()));
    }

    std::vector<std::byte> stored(std::vector<double> const& row) const {
        std::vector<std::byte> bytes(vectors.vector_bytes());
        if (!casts.from_f64(row.data(), dimensions, bytes.data()))
            std::memcpy(bytes.data(), row.data(), bytes.size());
        return bytes;
    }
};

std::vector<std::vector<double>> gaussian_rows(std::size_t count, std::size_t dimensions, unsigned seed,
                                               double spread = 1) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0, spread);
    std::vector<std::vector<double>> rows(count, std::vector<double>(dimensions));
    for (auto& row : rows)
        for (double& value : row)
            value = normal(generator);
    return rows;
}

/// The data sets where bounds are easiest to get wrong: lossy codes, codes
/// without any loss (pixels), rows far outside the trained ranges, exact
/// duplicates and near ties, zero rows, and binary64 rows that binary32
/// codes round.
struct data_case_t {
    std::string name;
    metric_kind_t metric;
    scalar_kind_t kind;
    std::vector<std::vector<double>> rows;
    std::size_t trained;
};

std::vector<data_case_t> data_cases() {
    std::vector<data_case_t> cases;
    for (metric_kind_t metric : {metric_kind_t::l2sq_k, metric_kind_t::cos_k}) {
        std::string const prefix = metric == metric_kind_t::l2sq_k ? "l2sq " : "cos ";
        cases.push_back({prefix + "gaussian", metric, scalar_kind_t::f32_k, gaussian_rows(400, 37, 1), 400});
        cases.push_back({prefix + "binary64", metric, scalar_kind_t::f64_k, gaussian_rows(400, 37, 2), 400});
        cases.push_back({prefix + "binary16", metric, scalar_kind_t::f16_k, gaussian_rows(400, 37, 3), 400});

        std::vector<std::vector<double>> pixels = gaussian_rows(400, 64, 4);
        std::mt19937 generator(4);
        std::uniform_int_distribution<int> pixel(0, 255);
        for (auto& row : pixels)
            for (double& value : row)
                value = pixel(generator);
        cases.push_back({prefix + "pixels", metric, scalar_kind_t::f32_k, pixels, 400});

        // Half the rows added after training, ten times as spread: clamped.
        std::vector<std::vector<double>> outside = gaussian_rows(200, 37, 5);
        for (auto& row : gaussian_rows(200, 37, 6, 10))
            outside.push_back(row);
        cases.push_back({prefix + "clamped", metric, scalar_kind_t::f32_k, outside, 200});

        // Every row three times, and tight clusters of near ties.
        std::vector<std::vector<double>> ties;
        std::vector<std::vector<double>> const centres = gaussian_rows(8, 37, 7);
        std::vector<std::vector<double>> const jitter = gaussian_rows(130, 37, 8, 1e-6);
        for (std::size_t i = 0; i != 130; ++i) {
            std::vector<double> row = centres[i % 8];
            for (std::size_t d = 0; d != row.size(); ++d)
                row[d] += jitter[i][d];
            for (int copy = 0; copy != 3; ++copy)
                ties.push_back(row);
        }
        cases.push_back({prefix + "ties", metric, scalar_kind_t::f32_k, ties, ties.size()});
    }
    std::vector<std::vector<double>> zeros = gaussian_rows(300, 37, 9);
    for (std::size_t i = 0; i < zeros.size(); i += 7)
        zeros[i].assign(37, 0.0);
    cases.push_back({"cos zero rows", metric_kind_t::cos_k, scalar_kind_t::f32_k, zeros, zeros.size()});
    return cases;
}

/// Whatever the walk finds, the k nearest of its candidates by exact
/// distance, equal ones by slot, stay among those kept: every row is a
/// candidate, in the order of its code distance, and the first `depth` are
/// handed over. Queries are rows, rows moved a little and rows far outside.
TEST(CodeWalk, KeepsEveryCandidateThatMayBeAmongTheNearest) {
    constexpr std::size_t k = 10;
    for (data_case_t const& data : data_cases()) {
        coded_t coded(data.metric, data.kind, data.rows, data.trained);
        code_proxy_t const proxy = coded.walk.proxy();
        std::vector<std::vector<double>> queries(data.rows.begin(), data.rows.begin() + 10);
        for (auto const& row : gaussian_rows(10, coded.dimensions, 11, 0.05)) {
            queries.push_back(data.rows[queries.size() * 13 % data.rows.size()]);
            for (std::size_t d = 0; d != row.size(); ++d)
                queries.back()[d] += row[d];
        }
        for (auto const& row : gaussian_rows(5, coded.dimensions, 12, 30))
            queries.push_back(row);
        queries.push_back(std::vector<double>(coded.dimensions, 0.0));
        std::size_t dropped = 0;
        for (std::size_t depth : {std::size_t(k), std::size_t(11), std::size_t(40), data.rows.size()})
            for (std::vector<double> const& query : queries) {
                std::vector<std::byte> const stored = coded.stored(query);
                std::byte const* const codes = coded.walk.encode_query(stored.data(), 0);
                std::vector<candidate_t> candidates;
                for (std::uint32_t slot = 0; slot != data.rows.size(); ++slot)
                    candidates.push_back({proxy(codes, slot), slot});
                std::stable_sort(candidates.begin(), candidates.end(),
                                 [](candidate_t a, candidate_t b) { return a.distance < b.distance; });
                candidates.resize(depth);
                std::vector<candidate_t> exact = candidates;
                for (candidate_t& candidate : exact)
                    candidate.distance = coded.metric(stored.data(), coded.vectors.vector_at(candidate.slot));
                std::sort(exact.begin(), exact.end(), [](candidate_t a, candidate_t b) {
                    return a.distance < b.distance || (a.distance == b.distance && a.slot < b.slot);
                });

                std::size_t const kept =
                    coded.walk.keep_possible(candidates.data(), candidates.size(), k, codes, data.metric);
                ASSERT_GE(kept, k) << data.name;
                dropped += depth - kept;
                std::vector<std::uint32_t> kept_slots;
                for (std::size_t i = 0; i != kept; ++i)
                    kept_slots.push_back(candidates[i].slot);
                for (std::size_t i = 0; i != k; ++i)
                    ASSERT_NE(std::find(kept_slots.begin(), kept_slots.end(), exact[i].slot), kept_slots.end())
                        << data.name << ", depth " << depth << ": the " << i << "th nearest was dropped";
                ASSERT_TRUE(std::is_sorted(kept_slots.begin(), kept_slots.end(), [&](std::uint32_t a, std::uint32_t b) {
                    return proxy(codes, a) < proxy(codes, b);
                })) << "kept in their order";
            }
        // Codes that lose nothing prove most candidates farther.
        if (data.name == "l2sq pixels") {
            EXPECT_GT(dropped, queries.size() * 20) << data.name;
        }
    }
}

/// A caller's function under a built-in metric's name owes nothing to the
/// codes' bounds: every candidate is kept, and no distance is known.
TEST(CodeWalk, ACallersMetricKeepsEveryCandidate) {
    std::vector<std::vector<double>> rows(200, std::vector<double>(16));
    std::mt19937 generator(31);
    std::uniform_int_distribution<int> pixel(0, 255);
    for (auto& row : rows)
        for (double& value : row)
            value = pixel(generator);
    coded_t coded(metric_kind_t::l2sq_k, scalar_kind_t::f32_k, rows, rows.size());
    auto const farthest_first = [](void const* a, void const* b) -> float {
        return -metric_l2sq_gt<float, float>{}(a, b, 16);
    };
    coded.metric = metric_punned_t::from_caller(16, metric_kind_t::l2sq_k, scalar_kind_t::f32_k, farthest_first);
    ASSERT_TRUE(coded.walk.activate(coded.metric, coded.casts.to_f32));
    ASSERT_TRUE(coded.walk.reserve(rows.size(), 1));
    ASSERT_TRUE(coded.walk.train(coded.vectors, rows.size(), [](std::uint32_t) noexcept { return true; }));
    std::vector<std::byte> const stored = coded.stored(rows[3]);
    std::byte const* const codes = coded.walk.encode_query(stored.data(), 0);
    std::vector<candidate_t> candidates;
    for (std::uint32_t slot = 0; slot != rows.size(); ++slot)
        candidates.push_back({coded.walk.proxy()(codes, slot), slot});
    std::sort(candidates.begin(), candidates.end(), [](candidate_t a, candidate_t b) { return a.distance < b.distance; });
    EXPECT_EQ(coded.walk.keep_possible(candidates.data(), candidates.size(), 10, codes, metric_kind_t::l2sq_k),
              candidates.size());
    EXPECT_EQ(coded.walk.exact_scale(codes, metric_kind_t::l2sq_k), 0.0f);
}

/// Whole pixels, and pixels in quarters (a scale of 1/4), on one grid with
/// their training: the distances the codes give are the metric's, bit for
/// bit, and only where they can be (not for rows or queries off the grid or
/// outside the trained ranges, not for sums past 2^24, not for cosine).
TEST(CodeWalk, DistancesKnownFromCodesAreTheMetricsBits) {
    std::mt19937 generator(21);
    std::uniform_int_distribution<int> pixel(0, 255);
    for (std::size_t dimensions : {std::size_t(31), std::size_t(784)})
        for (double step : {1.0, 0.25})
            for (scalar_kind_t kind : {scalar_kind_t::f32_k, scalar_kind_t::f16_k, scalar_kind_t::f64_k}) {
                std::vector<std::vector<double>> rows(300, std::vector<double>(dimensions));
                for (auto& row : rows)
                    for (double& value : row)
                        value = step * pixel(generator);
                // The full range in every dimension, so that none is narrower.
                rows[0].assign(dimensions, 0.0);
                rows[1].assign(dimensions, 255 * step);
                std::vector<std::vector<double>> later = rows;
                for (std::size_t i = 0; i != 40; ++i) {
                    later.push_back(rows[i + 2]);
                    later.back()[i % dimensions] += i % 2 ? step / 3 : 300 * step;
                }
                coded_t coded(metric_kind_t::l2sq_k, kind, later, rows.size());
                code_proxy_t const proxy = coded.walk.proxy();
                std::size_t known = 0, measured = 0;
                for (std::size_t q = 0; q != 30; ++q) {
                    std::vector<double> query = later[(q * 37 + 5) % later.size()];
                    if (q % 3 == 1)
                        query[q % dimensions] = step * 0.5 + step * pixel(generator);
                    std::vector<std::byte> const stored = coded.stored(query);
                    std::byte const* const codes = coded.walk.encode_query(stored.data(), 0);
                    float const scale = coded.walk.exact_scale(codes, metric_kind_t::l2sq_k);
                    EXPECT_EQ(coded.walk.exact_scale(codes, metric_kind_t::cos_k), 0.0f);
                    for (std::uint32_t slot = 0; slot != later.size(); ++slot) {
                        candidate_t const candidate{proxy(codes, slot), slot};
                        float const from_codes = coded.walk.known_distance(candidate, scale);
                        if (from_codes != from_codes) {
                            ++measured;
                            continue;
                        }
                        ++known;
                        float const exact = coded.metric(stored.data(), coded.vectors.vector_at(slot));
                        ASSERT_EQ(bits_of(from_codes), bits_of(exact))
                            << dimensions << " dimensions, step " << step << ", query " << q << ", slot " << slot;
                    }
                }
                // Binary64 rows are rounded on their way to codes: only a zero
                // row is known, and no query here is one.
                if (kind == scalar_kind_t::f64_k) {
                    EXPECT_EQ(known, 0u);
                } else {
                    EXPECT_GT(known, measured / 4) << dimensions << " dimensions, step " << step;
                    EXPECT_GT(measured, 0u);
                }
            }
}

} // namespace
