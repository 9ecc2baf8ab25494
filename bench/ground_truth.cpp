/*
 * Finds the exact nearest neighbours of each query by brute force, keeps them in a cache file, and
 * scores approximate results against them. exact_neighbours first describes the wanted data in a
 * header and returns the cached rows if the file carries the same one. Otherwise threads claim
 * batches of queries from a shared counter, write into separate rows of one result, and that
 * result is stored for the next run. recall then compares such a result with the keys a search
 * returned.
 */
#include "ground_truth.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "quorvex.h"

namespace ostra::quorvex::bench {
namespace {

constexpr char cache_magic[8] = {'Q', 'V', 'X', 'G', 'T', '0', '0', '1'};

// Written to the file and compared with it as raw bytes, so this layout is the file format: 8
// magic bytes and five 64-bit fields, with no padding between them. If the fields or their meaning
// change, cache_magic has to change too, or an old file could still match.
struct cache_header_t {
    char magic[8];
    std::uint64_t base_digest;
    std::uint64_t query_digest;
    std::uint64_t query_count;
    std::uint64_t k;
    std::uint64_t metric;
};

std::string cache_path(dataset_t const& dataset, metric_t metric, std::size_t k, std::string const& directory) {
    // The name of limited data already carries its counts; the header's digests
    // catch any other change.
    return directory + "/ground-truth-" + dataset.name + "-" + metric_name(metric) + "-k" + std::to_string(k) +
           ".bin";
}

cache_header_t header_for(dataset_t const& dataset, metric_t metric, std::size_t k) {
    cache_header_t header{};
    std::memcpy(header.magic, cache_magic, sizeof cache_magic);
    header.base_digest = digest(dataset.base);
    header.query_digest = digest(dataset.queries);
    header.query_count = dataset.queries.count;
    header.k = k;
    header.metric = static_cast<std::uint64_t>(metric);
    return header;
}

// True only when the header matches and all rows could be read. After a short read truth is
// already resized and partly filled, so the caller must set k and neighbours again, as
// exact_neighbours does.
bool read_cache(std::string const& path, cache_header_t const& expected, ground_truth_t& truth) {
    std::ifstream file(path, std::ios::binary);
    cache_header_t header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header))
        return false;
    if (std::memcmp(&header, &expected, sizeof header) != 0)
        return false;
    truth.k = expected.k;
    truth.neighbours.resize(expected.query_count * expected.k);
    return static_cast<bool>(
        file.read(reinterpret_cast<char*>(truth.neighbours.data()),
                  static_cast<std::streamsize>(truth.neighbours.size() * sizeof(std::uint64_t))));
}

void write_cache(std::string const& path, cache_header_t const& header, ground_truth_t const& truth) {
    // Written beside and renamed, so an interrupted run never leaves a short cache.
    std::string const partial = path + ".partial";
    {
        // The inner scope closes the stream, which flushes it, before the rename gives the file
        // its final name.
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(&header), sizeof header);
        file.write(reinterpret_cast<char const*>(truth.neighbours.data()),
                   static_cast<std::streamsize>(truth.neighbours.size() * sizeof(std::uint64_t)));
        if (!file)
            return;
    }
    std::rename(partial.c_str(), path.c_str());
}

} // namespace

ground_truth_t exact_neighbours(dataset_t const& dataset, metric_t metric, std::size_t k, std::size_t threads,
                                std::string const& cache_directory) {
    std::string const path = cache_path(dataset, metric, k, cache_directory);
    cache_header_t const header = header_for(dataset, metric, k);
    ground_truth_t truth;
    if (read_cache(path, header, truth)) {
        std::fprintf(stderr, "ground truth: %s (cached)\n", path.c_str());
        return truth;
    }

    stopwatch_t const watch;
    matrix_t const& base = dataset.base;
    matrix_t const& queries = dataset.queries;
    truth.k = k;
    truth.neighbours.assign(queries.count * k, 0);

    // The exact search needs 16 bytes per (base vector, query) pair; batches
    // of queries keep that near 128 MiB for each thread.
    std::size_t const batch = std::max<std::size_t>(1, (std::size_t(128) << 20) / (16 * std::max<std::size_t>(1, base.count)));
    quorvex_metric_kind_t const kind = metric == metric_t::l2sq ? quorvex_metric_l2sq_k : quorvex_metric_cos_k;
    std::size_t const row_bytes = base.dimensions * sizeof(float);

    std::atomic<std::size_t> next{0};
    // Holds the library's message pointer. Once it is set, the threads finish the batch they are
    // on and take no other; if several fail, the last one stored is reported.
    std::atomic<char const*> failure{nullptr};
    auto work = [&] {
        std::vector<quorvex_distance_t> distances(batch * k);
        for (;;) {
            // With a base of 1,000,000 vectors a batch is 134217728 / 16000000 = 8 queries, so the
            // threads take queries 0 to 7, 8 to 15 and so on. The atomic add hands each range to
            // one thread.
            std::size_t const first = next.fetch_add(batch);
            if (first >= queries.count || failure.load())
                return;
            std::size_t const count = std::min(batch, queries.count - first);
            quorvex_error_t error = nullptr;
            // The keys go straight into this batch's own rows, from first * k on, so the threads
            // need no lock. The distances are scratch space that the next batch overwrites.
            quorvex_exact_search(base.values.data(), base.count, row_bytes, queries.row(first), count, row_bytes,
                                 quorvex_scalar_f32_k, base.dimensions, kind, k, 1,
                                 truth.neighbours.data() + first * k, k * sizeof(std::uint64_t), distances.data(),
                                 k * sizeof(quorvex_distance_t), &error);
            if (error)
                failure.store(error);
        }
    };
    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread does a share as well; with 0 or 1 threads it does
    // everything.
    for (std::size_t t = 1; t < threads; ++t)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers)
        worker.join();
    // Thrown before write_cache, so an incomplete result is not stored.
    if (char const* message = failure.load())
        throw std::runtime_error(std::string("exact search: ") + message);

    write_cache(path, header, truth);
    std::fprintf(stderr, "ground truth: %s (%.1f s)\n", path.c_str(), watch.seconds());
    return truth;
}

// Counts how many of the k keys found for each query are among its first min(k, truth.k) exact
// keys, whatever their order. found must hold k keys for each query in truth. With k = 10 and two
// queries that hit 9 and 8, the result is 17 / 20 = 0.85.
double recall(ground_truth_t const& truth, std::vector<std::uint64_t> const& found, std::size_t k) {
    // An empty truth has k = 0; it counts as no queries instead of dividing by zero.
    std::size_t const query_count = truth.k ? truth.neighbours.size() / truth.k : 0;
    if (query_count == 0 || k == 0)
        return 0;
    std::size_t hits = 0;
    for (std::size_t q = 0; q != query_count; ++q) {
        std::uint64_t const* exact = truth.row(q);
        std::uint64_t const* approximate = found.data() + q * k;
        for (std::size_t i = 0; i != k; ++i)
            hits += std::find(exact, exact + std::min(k, truth.k), approximate[i]) != exact + std::min(k, truth.k);
    }
    return double(hits) / double(query_count * k);
}

} // namespace ostra::quorvex::bench
