/*
 * Searches the index for the nearest entries, for one query or for a batch. The single-query entry
 * points all end in search_into_, which picks the plain or the filtered search and pads unused
 * cells. A batch is shared among threads through search_batch_t: each worker borrows a thread id,
 * claims query numbers from an atomic counter and writes its own rows, and the first failure stops
 * the rest. The batch holds one reader call for its whole duration.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/memory/platform/hardware_threads.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/missing_cell.hpp"
#include "flat_interface/quorvex.h"
#include "flat_interface/search_options.hpp"

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

namespace {

/// Runs the search and writes exactly `count` cells; the results are copied
/// before the record gives its thread id back.
std::size_t search_into_(quorvex_index_t index, void const* query, quorvex_scalar_kind_t scalar_kind,
                         std::size_t count, search_options_t const& options, quorvex_filter_t filter, void* state,
                         quorvex_key_t* keys, quorvex_distance_t* distances, quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || flat::refuses_null(query, error) ||
        (count != 0 && (flat::refuses_null(keys, error) || flat::refuses_null(distances, error))))
        return 0;
    flat_index_t const& dense = *index_of(index);
    flat::reader_call_t const call(index_of(index)->gate);
    std::size_t found = 0;
    bool failed = false;
    bool const known = flat::dispatch_scalar(scalar_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        auto const* typed = static_cast<scalar_t const*>(query);
        // A null filter selects the plain search, so the entry points that take a filter also
        // accept none.
        flat_index_t::search_result_t result =
            filter ? dense.filtered_search(typed, count, filter, state, options) : dense.search(typed, count, options);
        // The return leaves only the lambda, so the flag is needed to make the outer function skip
        // the padding and return 0.
        if (flat::report(error, result.error)) {
            failed = true;
            return;
        }
        // The copy has to happen here, while the result is alive, and it also yields the number of
        // cells written.
        found = result.dump_to(keys, distances);
    });
    if (!known) {
        flat::report(error, unknown_scalar_message);
        return 0;
    }
    if (failed)
        return 0;
    // With a count of 5 and 3 found, cells 3 and 4 are padded and 3 is returned.
    for (std::size_t i = found; i < count; ++i) {
        keys[i] = 0;
        flat::write_missing_distance(distances + i);
    }
    return found;
}

/// Writes key 0 and the missing distance into the cells from `found` to `count`.
void fill_missing_(std::size_t found, std::size_t count, quorvex_key_t* keys, quorvex_distance_t* distances) {
    for (std::size_t i = found; i < count; ++i) {
        keys[i] = 0;
        flat::write_missing_distance(distances + i);
    }
}

/// The queries of one batch and where their answers go; workers claim the
/// next query until none is left or one has failed.
struct search_batch_t {
    flat_index_t const& dense;
    std::byte const* queries;
    std::size_t queries_count, stride, count;
    search_options_t options;
    quorvex_key_t* keys;
    quorvex_distance_t* distances;
    std::size_t* found;
    // This is the number of the next unclaimed query. It can end above queries_count, since each
    // worker that finds nothing left has still raised it by one.
    std::atomic<std::size_t> next{0};
    // Holds the first failure's message and doubles as the signal to stop claiming queries.
    std::atomic<char const*> failure{nullptr};

    template <typename scalar_at> void run() noexcept {
        std::size_t thread = 0;
        // One id serves the worker for its whole loop. If none can be lent there is nothing to
        // give back, so this exit skips the return at the end, which both breaks below do reach.
        if (char const* message = dense.lend_thread_id(thread))
            return fail_(message);
        // A relaxed load is enough because this is only a request to stop: a worker that sees it
        // late merely answers another query.
        while (!failure.load(std::memory_order_relaxed)) {
            // The atomic addition gives each number to exactly one worker, so no two of them write
            // the same row and no lock is needed.
            std::size_t const query = next.fetch_add(1, std::memory_order_relaxed);
            if (query >= queries_count)
                break;
            auto const* typed = reinterpret_cast<scalar_at const*>(queries + query * stride);
            flat_index_t::search_result_t result = dense.search(typed, count, options, thread);
            if (result.error) {
                // The message is taken out of the result because the result ends with this
                // iteration, while the pointer is read after all workers are done.
                fail_(result.error.release());
                break;
            }
            // Rows are packed without a stride: with a count of 10, query 3 owns cells 30 to 39.
            std::size_t const written = result.dump_to(keys + query * count, distances + query * count);
            fill_missing_(written, count, keys + query * count, distances + query * count);
            // The per-query counts are optional, and a null array skips them.
            if (found)
                found[query] = written;
        }
        dense.return_thread_id(thread);
    }

  private:
    void fail_(char const* message) noexcept {
        char const* expected = nullptr;
        // The exchange succeeds only while the slot is still null, so later failures do not
        // replace the first message.
        failure.compare_exchange_strong(expected, message);
    }
};

} // namespace

extern "C" {

QUORVEX_EXPORT void quorvex_search_batch_with_options(quorvex_index_t index, void const* queries,
                                                      size_t queries_count, size_t queries_stride,
                                                      quorvex_scalar_kind_t scalar_kind, size_t count,
                                                      size_t threads, quorvex_search_options_t const* options,
                                                      quorvex_key_t* keys, quorvex_distance_t* distances,
                                                      size_t* found, quorvex_error_t* error) {
    // An empty batch succeeds here without looking at the other pointers.
    if (flat::refuses_null(index, error) || queries_count == 0)
        return;
    if (flat::refuses_null(queries, error) ||
        (count != 0 && (flat::refuses_null(keys, error) || flat::refuses_null(distances, error))))
        return;
    flat_index_t const& dense = *index_of(index);
    flat::reader_call_t const call(index_of(index)->gate);
    if (threads == 0)
        threads = hardware_threads();
    // More workers than queries or lendable ids would be of no use: 16 threads, 5 queries and 8
    // ids give 5. The result is at least 1, since the batch is not empty and the id count is
    // raised to 1, so `threads - 1` below cannot wrap around.
    threads = (std::min)({threads, queries_count, (std::max)(dense.thread_id_count(), std::size_t(1))});
    search_batch_t batch{dense, static_cast<std::byte const*>(queries), queries_count, queries_stride, count,
                         flat::search_options_of(options), keys, distances, found};
    bool const known = flat::dispatch_scalar(scalar_kind, [&](auto tag) {
        using scalar_t = typename decltype(tag)::type;
        auto const work = [&batch]() noexcept { batch.template run<scalar_t>(); };
        // The calling thread works too, so one helper fewer than `threads` is started.
        std::vector<std::thread> helpers;
        try {
            helpers.reserve(threads - 1);
            for (std::size_t helper = 1; helper < threads; ++helper)
                helpers.emplace_back(work);
        } catch (...) {
            // A thread the platform refuses leaves its queries to the others.
        }
        work();
        // Helpers started before a refusal are in the vector and are joined as well. Destroying a
        // joinable std::thread would end the program, and the workers use `batch`, which lives on
        // this stack.
        for (std::thread& helper : helpers)
            helper.join();
    });
    if (!known) {
        flat::report(error, unknown_scalar_message);
        return;
    }
    // All workers have been joined by now, so the message is final. Rows answered before the
    // failure stay written, and unclaimed ones are left as they were.
    if (char const* message = batch.failure.load())
        flat::report(error, message);
}

QUORVEX_EXPORT void quorvex_search_batch(quorvex_index_t index, void const* queries, size_t queries_count,
                                         size_t queries_stride, quorvex_scalar_kind_t scalar_kind, size_t count,
                                         size_t threads, quorvex_key_t* keys, quorvex_distance_t* distances,
                                         size_t* found, quorvex_error_t* error) {
    quorvex_search_batch_with_options(index, queries, queries_count, queries_stride, scalar_kind, count, threads,
                                      nullptr, keys, distances, found, error);
}

QUORVEX_EXPORT size_t quorvex_search(quorvex_index_t index, void const* query, quorvex_scalar_kind_t scalar_kind,
                                     size_t count, quorvex_key_t* keys, quorvex_distance_t* distances,
                                     quorvex_error_t* error) {
    return search_into_(index, query, scalar_kind, count, {}, nullptr, nullptr, keys, distances, error);
}

QUORVEX_EXPORT size_t quorvex_search_with_options(quorvex_index_t index, void const* query,
                                                  quorvex_scalar_kind_t scalar_kind, size_t count,
                                                  quorvex_search_options_t const* options, quorvex_filter_t filter,
                                                  void* state, quorvex_key_t* keys, quorvex_distance_t* distances,
                                                  quorvex_error_t* error) {
    return search_into_(index, query, scalar_kind, count, flat::search_options_of(options), filter, state, keys,
                        distances, error);
}

QUORVEX_EXPORT size_t quorvex_filtered_search(quorvex_index_t index, void const* query,
                                              quorvex_scalar_kind_t scalar_kind, size_t count,
                                              quorvex_filter_t filter, void* state, quorvex_key_t* keys,
                                              quorvex_distance_t* distances, quorvex_error_t* error) {
    // Default options are used here, and with a null filter this does the same as quorvex_search.
    return search_into_(index, query, scalar_kind, count, {}, filter, state, keys, distances, error);
}

} // extern "C"
