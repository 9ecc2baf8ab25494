#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/dense/build_codes.hpp"
#include "engine/dense/code_walk.hpp"
#include "engine/dense/dense_metadata.hpp"
#include "engine/dense/dense_search_result.hpp"
#include "engine/dense/dense_stream_format.hpp"
#include "engine/dense/key_index.hpp"
#include "engine/dense/search_options.hpp"
#include "engine/dense/stored_vector_metric.hpp"
#include "engine/dense/thread_id_pool.hpp"
#include "engine/dense/vector_extras.hpp"
#include "engine/dense/vector_store.hpp"
#include "engine/graph/graph.hpp"
#include "engine/graph/graph_reachability.hpp"
#include "engine/graph/graph_verification.hpp"
#include "engine/memory/io/byte_stream_ref.hpp"
#include "engine/memory/io/digest_file.hpp"
#include "engine/memory/error.hpp"
#include "engine/memory/io/memory_mapped_file.hpp"
#include "engine/messages.hpp"
#include "engine/metrics/casts.hpp"
#include "engine/metrics/metric_punned.hpp"

namespace ostra::quorvex {

/// Shape and behaviour of a dense index; zeros take the defaults at `make`.
struct index_dense_config_t {
    /// Neighbours kept per node on the upper graph levels; 0 for 16. Saved.
    std::size_t connectivity = 0;
    /// Neighbours kept per node on the base level; 0 for 32 (with a default
    /// connectivity) or twice the connectivity. Saved.
    std::size_t base_connectivity = 0;
    /// Beam width of insertions; 0 for 128. Not saved.
    std::size_t expansion_add = 0;
    /// Beam width of searches; 0 for 64. Not saved.
    std::size_t expansion_search = 0;
    /// Whether several vectors may share one key. Saved.
    bool multi = false;
    /// Whether a key-to-slot table is kept; without it every operation by key finds nothing.
    bool key_lookups_enabled = true;
};

/// Outcome of a compaction.
struct compaction_result_t {
    /// No message on success.
    error_t error;
    /// Removed entries the rebuild left behind.
    std::size_t dropped_count = 0;
};

/// Outcome of a range search.
struct radius_search_result_t {
    /// No message on success.
    error_t error;
    /// Live entries found within the radius, also when fewer were written.
    std::size_t found_count = 0;
};

/// Outcome of an exact search over the stored vectors.
struct stored_exact_result_t {
    /// No message on success.
    error_t error;
    /// Cells written per query: the wanted count, or the live entries when fewer.
    std::size_t found_count = 0;
};

/// Outcome of an exact radius search over the stored vectors: the entries
/// within the radius of each query, query after query.
struct stored_radius_result_t {
    /// No message on success; then nothing else is filled in.
    error_t error;
    /// One more than the queries: query j's entries are [starts[j], starts[j + 1]).
    std::vector<std::size_t> starts;
    std::vector<std::uint64_t> keys;
    std::vector<float> distances;
};

/// How the bytes of a saved stream compared with their digest.
enum class digest_check_t : std::uint8_t {
    /// A record of the digest beside the file names exactly these bytes.
    matches_k,
    /// There is no digest beside the file: it was saved before digests were kept.
    absent_k,
    /// The bytes differ from every record: the file was damaged or changed.
    mismatch_k,
    /// A digest file is there but cannot be read.
    unreadable_k,
    /// No file to check: the index views a caller's buffer, or no path was given.
    not_checked_k,
};

/// Outcome of a verification.
struct verification_result_t {
    /// A file that could not be read, or no memory for the walk; then
    /// nothing else is filled in.
    error_t error;
    digest_check_t digest = digest_check_t::not_checked_k;
    /// Nodes and links walked.
    std::size_t nodes = 0;
    std::size_t links = 0;
    /// Faults found, also those beyond the room given for them.
    std::size_t faults = 0;
    /// Nodes and levels no walk from the entry node reaches (walk_reachability);
    /// each is also a fault.
    std::size_t unreachable = 0;
    /// Nodes not reached on level 0, which no search can return.
    std::size_t unreachable_base = 0;
};

namespace detail {
inline constexpr char const no_graph_message[] = "Index has no graph!";
inline constexpr char const no_metric_message[] = "Index has no metric!";
inline constexpr char const reserved_key_message[] = "Key is reserved for removed entries";
inline constexpr char const dimensions_message[] =
    "Too many dimensions: a vector must take fewer than 4 GiB of its scalar kind";

/// The one of six routines, given in the order of the scalar kinds, that
/// serves `scalar_at`.
template <typename scalar_at>
cast_routine_t cast_for(cast_routine_t b1x8, cast_routine_t i8, cast_routine_t f16, cast_routine_t bf16,
                        cast_routine_t f32, cast_routine_t f64) noexcept {
    if constexpr (std::is_same_v<scalar_at, b1x8_t>) return b1x8;
    else if constexpr (std::is_same_v<scalar_at, std::int8_t>) return i8;
    else if constexpr (std::is_same_v<scalar_at, f16_bits_t>) return f16;
    else if constexpr (std::is_same_v<scalar_at, bf16_bits_t>) return bf16;
    else if constexpr (std::is_same_v<scalar_at, float>) return f32;
    else {
        static_assert(std::is_same_v<scalar_at, double>, "vectors are of one of the six scalar kinds");
        return f64;
    }
}

/// The conversion of `scalar_at` vectors into a stored kind.
template <typename scalar_at> cast_routine_t cast_into(casts_punned_t const& casts) noexcept {
    return cast_for<scalar_at>(casts.from_b1x8, casts.from_i8, casts.from_f16, casts.from_bf16, casts.from_f32,
                               casts.from_f64);
}

/// The conversion of stored vectors into `scalar_at` ones.
template <typename scalar_at> cast_routine_t cast_out(casts_punned_t const& casts) noexcept {
    return cast_for<scalar_at>(casts.to_b1x8, casts.to_i8, casts.to_f16, casts.to_bf16, casts.to_f32, casts.to_f64);
}
} // namespace detail

/// The index behind every flat handle. It composes four parts, each in a
/// file of its own: the vectors (`vector_store_t`), the keys with the free
/// slots of removed entries (`key_index_t`), the thread ids
/// (`thread_id_pool_t`) and the proximity graph (`index_gt`), which measures
/// through `stored_vector_metric_t`. It adds the metric, the conversions into
/// the stored kind with their per-thread scratch, and the rules that keep the
/// parts in step.
///
/// Its members are defined by what they do: index_dense.cpp (making,
/// reserving, emptying, moving, counting), dense_entries.cpp (adding and the
/// operations by key), dense_batch_add.cpp, dense_search.cpp,
/// dense_radius_search.cpp, dense_exact_search.cpp, dense_compaction.cpp,
/// dense_serialization.cpp, dense_view.cpp and dense_verification.hpp.
///
/// Adds, removals, renames, searches, gets, contains and counts may run
/// concurrently. `try_reserve`, `reset`, `clear`, load, view, moves and
/// destruction need exclusive use.
class index_dense_t {
  public:
    /// Keys are 64-bit and slots 32-bit, as the graph stores them.
    using key_t = std::uint64_t;
    using slot_t = std::uint32_t;
    using graph_t = index_gt<>;
    using search_result_t = dense_search_result_t;
    using metric_proxy_t = stored_vector_metric_t;

    /// Asks the index to lend a free thread id for the call.
    static constexpr std::size_t any_thread = thread_id_pool_t::any_thread;

    struct state_result_t;

    /// No graph, no metric, empty tables: a valid shell that load and view fill.
    index_dense_t() noexcept = default;
    index_dense_t(index_dense_t const&) = delete;
    index_dense_t& operator=(index_dense_t const&) = delete;
    index_dense_t(index_dense_t&& other) noexcept { take_(other); }
    index_dense_t& operator=(index_dense_t&& other) noexcept {
        if (this != &other) {
            destroy_();
            take_(other);
        }
        return *this;
    }
    ~index_dense_t() noexcept { destroy_(); }

    /// An index for `metric` with `config` completed by the defaults. An
    /// unusable metric of a known kind, dimensions whose vector would not fit
    /// a saved stream's 32-bit byte count (or whose size overflows), an
    /// invalid graph shape or a graph that cannot be allocated gives a shell
    /// with the message. A metric of kind
    /// `unknown_k` without a routine gives an index without a metric.
    static state_result_t make(metric_punned_t metric, index_dense_config_t config,
                               key_t removed_key = std::numeric_limits<key_t>::max()) noexcept;

    /// Reserves `limits.capacity` entries (rounded up to the key table's
    /// positions when keys are looked up) and max(`threads_add`,
    /// `threads_search`) thread ids with their scratch slices and graph
    /// contexts. False when any part cannot be allocated; the thread ids of
    /// before are then kept.
    bool try_reserve(index_limits_t limits) noexcept;

    /// As `try_reserve`, except that the slots of the vectors and the graph
    /// are `limits.capacity` exactly rather than the key table's positions:
    /// a batch reserves what it stores, and a large index does not carry up
    /// to three times its slot tables unused.
    bool try_reserve_exact(index_limits_t limits) noexcept;

    /// Empties the index and releases its storage, keeping configuration,
    /// metric, casts, scratch area and the graph object.
    void reset() noexcept;

    /// Removes every vector; capacity and thread resources stay.
    void clear() noexcept;

    /// Stores `vector` of scalar type `scalar_at` under `key`, reusing the
    /// slot of a removed entry when one is free. The removed key itself is
    /// refused: it marks the nodes of removed entries.
    template <typename scalar_at>
    add_result_t add(key_t key, scalar_at const* vector, std::size_t thread = any_thread) noexcept {
        return add_(key, vector, detail::cast_into<scalar_at>(scalar_casts_), thread);
    }

    /// Stores `count` vectors of scalar type `scalar_at`, the i-th at byte
    /// `i` x `stride` of `vectors`, under `keys[i]`, in new slots handed out
    /// in input order, and links them on `threads` threads (0 counting as 1;
    /// the thread limits are raised to it). Slots of removed entries are not
    /// reused. The saved stream that results depends only on the index
    /// before and the keys and vectors in their order: never on `threads`,
    /// scheduling or the kernel set. `on_round(added)` runs on the calling
    /// thread between rounds; false stops and undoes the batch. All or
    /// nothing: on failure the index holds what it held before (capacity
    /// and thread limits may have grown). Needs exclusive use.
    template <typename scalar_at, typename round_at>
    error_t add_batch(key_t const* keys, void const* vectors, std::size_t count, std::size_t stride,
                      std::size_t threads, round_at&& on_round) noexcept {
        using round_t = std::remove_reference_t<round_at>;
        auto const call = [](void* state, std::size_t added) noexcept -> bool {
            return (*static_cast<round_t*>(state))(added);
        };
        batch_rows_t const rows{static_cast<std::byte const*>(vectors), stride, nullptr};
        void* const state = const_cast<std::remove_const_t<round_t>*>(std::addressof(on_round));
        return add_batch_(keys, rows, count, detail::cast_into<scalar_at>(scalar_casts_), threads, {call, state},
                          nullptr, nullptr);
    }

    /// `add_batch` of rows that `read(state, i, output)` writes, the i-th
    /// into `output` as `dimensions()` values of `scalar_at`, called once per
    /// row in order on the calling thread before any link is made. The
    /// result is `add_batch`'s for the same rows, and no more than one row
    /// of the input is held at a time.
    template <typename scalar_at, typename round_at>
    error_t add_batch_read(key_t const* keys, void (*read)(void* state, std::size_t row, void* output),
                           void* read_state, std::size_t count, std::size_t threads, round_at&& on_round) noexcept {
        using round_t = std::remove_reference_t<round_at>;
        auto const call = [](void* state, std::size_t added) noexcept -> bool {
            return (*static_cast<round_t*>(state))(added);
        };
        batch_rows_t rows;
        rows.reader = read;
        rows.reader_state = read_state;
        rows.row_bytes = ostra::quorvex::bytes_per_vector(dimensions(), detail::kind_of<scalar_at>());
        void* const state = const_cast<std::remove_const_t<round_t>*>(std::addressof(on_round));
        return add_batch_(keys, rows, count, detail::cast_into<scalar_at>(scalar_casts_), threads, {call, state},
                          nullptr, nullptr);
    }

    /// `add_batch` that runs to the end.
    template <typename scalar_at>
    error_t add_batch(key_t const* keys, void const* vectors, std::size_t count, std::size_t stride,
                      std::size_t threads) noexcept {
        return add_batch<scalar_at>(keys, vectors, count, stride, threads, [](std::size_t) noexcept { return true; });
    }

    /// Writes up to `max_count` vectors of `key`, converted to `scalar_at`,
    /// one after the other into `output`; returns how many.
    template <typename scalar_at> std::size_t get(key_t key, scalar_at* output, std::size_t max_count = 1) const noexcept {
        return get_(key, output, detail::kind_of<scalar_at>(), detail::cast_out<scalar_at>(scalar_casts_), max_count);
    }

    /// Whether `key` has a live entry; false without key lookups.
    bool contains(key_t key) const noexcept;
    /// Live entries of `key`; 0 without key lookups.
    std::size_t count(key_t key) const noexcept;

    /// Removes every entry of `key`; its slots wait for reuse.
    change_result_t remove(key_t key) noexcept;

    /// Moves every entry of `from` to `to`; the removed key is refused as `to`.
    change_result_t rename(key_t from, key_t to) noexcept;

    /// Removes every entry of each of the `count` keys at once: all of them,
    /// or, when the free slots cannot grow, none, with the free-list message.
    change_result_t remove_batch(key_t const* keys, std::size_t count) noexcept;

    /// Moves the entries of `from[i]` to `to[i]` for every i in order, at
    /// once: all of them, or none. A pair of equal keys leaves its entries
    /// and counts them. The removed key as a `to`, and unless `multi` a `to`
    /// in use at its pair's turn, refuse the batch and name the pair's
    /// position in `refused`.
    change_result_t rename_batch(key_t const* from, key_t const* to, std::size_t count,
                                 std::size_t& refused) noexcept;

    /// Lends a free thread id, waiting while every one is lent, for a caller
    /// whose worker then passes it to every call it makes, which use it
    /// directly instead of borrowing one each. "No thread ids: reserve the
    /// index first!" when the index has none.
    char const* lend_thread_id(std::size_t& id) const noexcept {
        return thread_ids_.take(id) ? nullptr : detail::no_threads_message;
    }
    /// Takes back an id that lend_thread_id lent.
    void return_thread_id(std::size_t id) const noexcept { thread_ids_.give_back(id); }
    /// Number of thread ids, lent or free.
    std::size_t thread_id_count() const noexcept { return thread_ids_.count(); }

    /// The `k` nearest live entries to `query`.
    template <typename scalar_at>
    search_result_t search(scalar_at const* query, std::size_t k, std::size_t thread = any_thread) const noexcept {
        return filtered_search_(query, detail::cast_into<scalar_at>(scalar_casts_), k, nullptr, nullptr, {},
                                thread);
    }

    /// As `search`, with the beam width and re-rank depth of `options`
    /// instead of the index's where they are not zero.
    template <typename scalar_at>
    search_result_t search(scalar_at const* query, std::size_t k, search_options_t const& options,
                           std::size_t thread = any_thread) const noexcept {
        return filtered_search_(query, detail::cast_into<scalar_at>(scalar_casts_), k, nullptr, nullptr, options,
                                thread);
    }

    /// The `k` nearest live entries whose key `predicate(key, state)` accepts
    /// (non-zero); the predicate is never called for removed entries.
    template <typename scalar_at>
    search_result_t filtered_search(scalar_at const* query, std::size_t k, int (*predicate)(key_t, void*),
                                    void* state, std::size_t thread = any_thread) const noexcept {
        return filtered_search_(query, detail::cast_into<scalar_at>(scalar_casts_), k, predicate, state, {},
                                thread);
    }

    /// As `filtered_search`, with the settings of `options` where they are not zero.
    template <typename scalar_at>
    search_result_t filtered_search(scalar_at const* query, std::size_t k, int (*predicate)(key_t, void*),
                                    void* state, search_options_t const& options,
                                    std::size_t thread = any_thread) const noexcept {
        return filtered_search_(query, detail::cast_into<scalar_at>(scalar_casts_), k, predicate, state, options,
                                thread);
    }

    /// The live entries within `radius` of `query` (distance <= radius), by
    /// ascending distance, then key: measured against every stored vector
    /// when `exact`, else those the graph's widened walk reaches. Writes the
    /// first `capacity` of them into `keys` and `distances` and counts them
    /// all, so a caller whose buffer was short can ask again with room for
    /// the count. Nothing is written on failure.
    template <typename scalar_at>
    radius_search_result_t search_radius(scalar_at const* query, float radius, bool exact, key_t* keys,
                                         float* distances, std::size_t capacity,
                                         std::size_t thread = any_thread) const noexcept {
        return search_radius_(query, detail::cast_into<scalar_at>(scalar_casts_), radius, exact, keys, distances,
                              capacity, {}, thread);
    }

    /// As `search_radius`, with the beam width of `options` where it is not zero.
    template <typename scalar_at>
    radius_search_result_t search_radius(scalar_at const* query, float radius, bool exact, key_t* keys,
                                         float* distances, std::size_t capacity, search_options_t const& options,
                                         std::size_t thread = any_thread) const noexcept {
        return search_radius_(query, detail::cast_into<scalar_at>(scalar_casts_), radius, exact, keys, distances,
                              capacity, options, thread);
    }

    /// The exact `wanted` nearest live entries of each of `count` queries of
    /// scalar type `scalar_at`, the i-th at byte i x `stride` of `queries`:
    /// every stored vector is measured, as a blocked exact search
    /// (exact_search.hpp) on `threads` threads, against the query converted
    /// into the stored kind, with the stored vector as the metric's first
    /// argument. Query i's cells go to byte i x `keys_stride` of `keys` and
    /// i x `distances_stride` of `distances`, nearest first, equal distances
    /// in slot order; the cells past the entries found are not written.
    /// Nothing is written on failure. Needs no concurrent changes.
    template <typename scalar_at>
    stored_exact_result_t exact_search(scalar_at const* queries, std::size_t count, std::size_t stride,
                                       std::size_t wanted, std::size_t threads, key_t* keys, std::size_t keys_stride,
                                       float* distances, std::size_t distances_stride) const noexcept {
        return exact_search_(queries, count, stride, detail::cast_into<scalar_at>(scalar_casts_), wanted, threads,
                             keys, keys_stride, distances, distances_stride);
    }

    /// Every live entry within `radius` of each query (distance <= radius),
    /// measured as by `exact_search`, each query's by ascending distance, then
    /// key, as `search_radius` orders them. Needs no concurrent changes.
    template <typename scalar_at>
    stored_radius_result_t exact_search_radius(scalar_at const* queries, std::size_t count, std::size_t stride,
                                               float radius, std::size_t threads) const noexcept {
        return exact_search_radius_(queries, count, stride, detail::cast_into<scalar_at>(scalar_casts_), radius,
                                    threads);
    }

    /// Rebuilds the index from its live entries alone, with the same keys,
    /// vectors, configuration, metric and capacity, as one `add_batch` of
    /// them in the order of their slots on `threads` threads (0 counting as
    /// 1): the same index on any thread count, equal to a fresh batch build
    /// of the live entries. The thread limits stay, raised to the threads
    /// used where they were fewer. The new index is built beside this one
    /// and takes its place only once complete: on failure this one is
    /// exactly as it was. Needs exclusive use. `stop`, when given, is asked
    /// by every worker before each insertion (from several threads at
    /// once): once it answers nonzero the rebuild is dropped and the
    /// compaction fails with "Compaction was stopped".
    compaction_result_t compact(std::size_t threads, int (*stop)(void*) = nullptr,
                                void* stop_state = nullptr) noexcept;

    /// Writes the smallest `capacity` of the distinct live keys, ascending,
    /// into `output` and counts them all; nothing is written on failure.
    key_listing_result_t keys(key_t* output, std::size_t capacity) const noexcept;

    /// Live entries: slots handed out less the free ones.
    std::size_t size() const noexcept;
    /// Removed entries whose nodes the graph still carries: their slots wait
    /// for reuse, and searches walk through them.
    std::size_t removed_count() const noexcept;
    /// Slots the graph can hold.
    std::size_t capacity() const noexcept { return graph_ ? graph_->capacity() : 0; }
    std::size_t dimensions() const noexcept { return vector_metric_.dimensions(); }
    std::size_t bytes_per_vector() const noexcept { return vector_metric_.bytes_per_vector(); }
    scalar_kind_t scalar_kind() const noexcept { return vector_metric_.scalar_kind(); }
    metric_punned_t const& metric() const noexcept { return vector_metric_; }
    index_dense_config_t const& config() const noexcept { return dense_config_; }
    key_t removed_key() const noexcept { return removed_key_; }
    /// The graph, or null in a shell.
    graph_t const* graph() const noexcept { return graph_; }
    /// True when the metric can be called.
    bool has_metric() const noexcept { return vector_metric_.usable(); }
    /// The limits the graph last granted; zeros in a shell.
    index_limits_t limits() const noexcept { return graph_ ? graph_->limits() : index_limits_t{}; }

    /// Stored as given, without defaults; takes effect for later additions.
    void change_expansion_add(std::size_t expansion) noexcept { dense_config_.expansion_add = expansion; }
    /// Stored as given, without defaults; takes effect for later searches.
    void change_expansion_search(std::size_t expansion) noexcept { dense_config_.expansion_search = expansion; }
    /// Replaces the metric for every later addition and search; links already
    /// made stay. The new metric keeps the dimensions and scalar kind. Needs
    /// exclusive use.
    void change_metric(metric_punned_t const& metric) noexcept;

    /// How searches walk the graph (code_walk.hpp); `exact_k` unless changed.
    traversal_t traversal() const noexcept { return walk_.traversal(); }
    /// Switches searches to `traversal`. `sq8_k` trains the quantiser on the
    /// live vectors and codes every stored one; asking for it again retrains.
    /// Refused, with the traversal unchanged, for a metric or kind it does not
    /// cover (`code_walk_t::refusal`) and without memory. Saved streams and
    /// the distances returned stay those of the exact metric; single
    /// additions on trained codes search their candidates on the codes and
    /// link by exact distances. Needs exclusive use (dense_traversal.cpp).
    error_t change_traversal(traversal_t traversal) noexcept;
    /// Candidates a walk on codes ranks by exact distance; 0 for the search
    /// expansion. Takes effect for later searches.
    std::size_t rerank_depth() const noexcept { return walk_.rerank_depth(); }
    void change_rerank_depth(std::size_t depth) noexcept { walk_.change_rerank_depth(depth); }
    /// Live vectors the codes were trained on; 0 while searches walk exactly.
    std::size_t traversal_trained_count() const noexcept { return walk_.walks() ? walk_.trained_count() : 0; }

    /// Whether single additions under the exact traversal walk on codes kept
    /// for them alone (build_codes.hpp); true unless changed.
    bool build_codes() const noexcept { return build_codes_.enabled(); }
    /// Turns those codes on or off for later additions; off releases them.
    /// False without memory, with them off until the next change. Needs
    /// exclusive use.
    bool change_build_codes(bool enabled) noexcept;
    /// Vectors the codes of single additions were trained on; 0 while
    /// additions walk exactly.
    std::size_t build_codes_trained_count() const noexcept { return build_codes_.trained_count(); }

    /// Measures through the stored vectors, as the graph does; knowing the
    /// caller's `vector` (the query or the new vector), if given, saves
    /// summing its squares on every distance.
    metric_proxy_t metric_proxy(std::byte const* vector = nullptr) const noexcept {
        return metric_proxy_t::make(vectors_, vector_metric_, extras_, vector);
    }
    /// What every stored vector keeps beside it.
    vector_extras_t const& extras() const noexcept { return extras_; }

    /// An estimate of the bytes the index holds: node records (unless viewed),
    /// per-thread contexts, the node table, the node arena's unused bytes, and
    /// the vector arena's pages.
    std::size_t memory_usage() const noexcept;

    // ---- Persistence: saved streams and views ------------------------------
    // (dense_serialization.cpp, dense_view.cpp). A stream is the vectors
    // matrix, the 64-byte dense header and the graph block. Saving needs no
    // concurrent additions or removals; load and view need exclusive use.

    /// Bytes of the stream that `serialize_into` writes.
    std::size_t serialized_length() const noexcept;

    /// Writes the stream through `output(bytes, length)`, which returns true
    /// when it took every byte. Fails with "Failed to serialize into stream"
    /// (or "Failed to serialize the header into stream" for the graph header);
    /// what was written stays written.
    serialization_result_t serialize_into(byte_output_ref_t output) const noexcept;

    /// Saves the stream as the file at `path`, replacing it only once every
    /// byte is on disk: a failed save leaves the file that was there as it
    /// was. A file that cannot be created gives the platform's text.
    serialization_result_t save(char const* path) const noexcept;

    /// Writes the stream into `length` bytes at `buffer`, failing at the part
    /// that would pass the end; `serialized_length()` bytes are enough.
    serialization_result_t save_to_buffer(void* buffer, std::size_t length) const noexcept;

    /// Rebuilds the index from `input(buffer, length)`, which returns true
    /// when it delivered exactly `length` bytes. `stream_bytes` is the most
    /// bytes the input holds; every count read is checked against it before
    /// anything is allocated from it. Resets first; on failure the index is
    /// left partly rebuilt and must be loaded or viewed again before use. On
    /// success the capacity is the stored node count.
    serialization_result_t deserialize_from(byte_input_ref_t input, index_dense_serialization_config_t config = {},
                                            std::size_t stream_bytes = std::numeric_limits<std::size_t>::max()) noexcept;

    /// Loads the file at `path`; one that cannot be opened or measured gives
    /// the platform's text.
    serialization_result_t load(char const* path, index_dense_serialization_config_t config = {}) noexcept;

    /// Loads from `length` bytes at `buffer`, copying them: the buffer may go
    /// once the call returns.
    serialization_result_t load_from_buffer(void const* buffer, std::size_t length,
                                            index_dense_serialization_config_t config = {}) noexcept;

    /// Uses the stream starting at `offset` of `file` in place: a named file
    /// is mapped read-only if it is not yet, a borrowed buffer stays the
    /// caller's, who keeps it alive and unchanged while the index uses it.
    /// The index takes `file` and is immutable until the next load, view or
    /// reset; a stream without nodes gives an ordinary empty index instead.
    serialization_result_t view(memory_mapped_file_t file, std::size_t offset = 0,
                                index_dense_serialization_config_t config = {}) noexcept;

    /// Checks the saved bytes against their digest and walks the whole
    /// index for faults of its structure (`fault_kind_t`), calling
    /// `report(fault_t const&)` for each in the order found: the graph's, the
    /// missing vectors' and the keys', each in slot order, then the counts.
    /// The bytes checked are those the index views when it views a file (the
    /// digest as it was read when the view was made), else the file at
    /// `path` when one is given (read once, whole), else none. Needs no
    /// concurrent changes. Defined in dense_verification.hpp, which its
    /// callers include.
    template <typename report_at>
    verification_result_t verify(char const* path, report_at&& report) const noexcept;

  private:
    bool try_reserve_(index_limits_t limits, bool exact) noexcept;

    /// What a view of a named file remembers of it for a later verification.
    struct viewed_stream_t {
        /// The viewed bytes, in the graph's mapping; null when the index views nothing.
        std::byte const* bytes = nullptr;
        std::size_t length = 0;
        /// Whether they come from a named file rather than a caller's buffer.
        bool named = false;
        /// The digest beside the file, read right before and right after it
        /// was mapped: a save that ran meanwhile can have replaced the first
        /// but not made the second miss the bytes mapped.
        digest_file_state_t digest_state_before = digest_file_state_t::absent_k;
        digest_records_t digests_before;
        digest_file_state_t digest_state_after = digest_file_state_t::absent_k;
        digest_records_t digests_after;
        /// Counts the stream's header states.
        std::uint64_t present_count = 0;
        std::uint64_t removed_count = 0;
    };

    std::byte* scratch_of_(std::size_t thread) const noexcept { return cast_scratch_ + thread * bytes_per_vector(); }

    /// The slot's node key under the graph's atomic access. A removed key is
    /// announced before it is written, so a search that finds none announced
    /// may accept every node without reading its key.
    void set_node_key_(slot_t slot, key_t key) noexcept {
        if (key == removed_key_)
            removed_keys_written_.store(true);
        graph_->node_at(slot).set_key(key);
    }

    /// The vector in the stored kind: the caller's bytes, or their conversion
    /// by `cast` in the thread's scratch slice.
    std::byte const* convert_in_(void const* vector, cast_routine_t cast, std::size_t thread) const noexcept;
    /// Whether a search of queries that `cast` converts can run. When not, it
    /// finds nothing: a shell or an index without thread contexts says no
    /// more, an index without a metric or a query kind without a conversion
    /// leaves its reason in `refusal`.
    bool searchable_(cast_routine_t cast, error_t& refusal) const noexcept;

    /// `add` for a vector that `cast` converts into the stored kind; a null
    /// `cast` is a kind the stored one has no conversion from.
    add_result_t add_(key_t key, void const* vector, cast_routine_t cast, std::size_t thread) noexcept;
    /// `get` into vectors of `kind`, converted by `cast`.
    std::size_t get_(key_t key, void* output, scalar_kind_t kind, cast_routine_t cast,
                     std::size_t max_count) const noexcept;
    /// `filtered_search` for a query that `cast` converts into the stored kind.
    search_result_t filtered_search_(void const* query, cast_routine_t cast, std::size_t k,
                                     int (*predicate)(key_t, void*), void* state, search_options_t const& options,
                                     std::size_t thread) const noexcept;

    /// `search_radius` for a query that `cast` converts into the stored kind
    /// (dense_radius_search.cpp).
    radius_search_result_t search_radius_(void const* query, cast_routine_t cast, float radius, bool exact,
                                          key_t* keys, float* distances, std::size_t capacity,
                                          search_options_t const& options, std::size_t thread) const noexcept;

    /// `exact_search` and `exact_search_radius` for queries that `cast`
    /// converts into the stored kind (dense_exact_search.cpp).
    stored_exact_result_t exact_search_(void const* queries, std::size_t count, std::size_t stride,
                                        cast_routine_t cast, std::size_t wanted, std::size_t threads, key_t* keys,
                                        std::size_t keys_stride, float* distances,
                                        std::size_t distances_stride) const noexcept;
    stored_radius_result_t exact_search_radius_(void const* queries, std::size_t count, std::size_t stride,
                                                cast_routine_t cast, float radius,
                                                std::size_t threads) const noexcept;

    template <typename accept_at>
    search_result_t search_(std::byte const* query, std::size_t k, search_options_t const& options,
                            std::size_t thread, bool lent, accept_at&& accept) const noexcept;
    /// The beam width a search with `options` uses, before it is widened to k.
    std::size_t search_expansion_(search_options_t const& options) const noexcept;

    /// The walk on codes with its re-ranking by exact distance, for a query
    /// already in the stored kind (dense_traversal.cpp).
    template <typename accept_at>
    search_result_t search_codes_(std::byte const* query, std::size_t k, std::size_t limit,
                                  std::size_t rerank_depth, std::size_t thread, search_result_t&& result,
                                  accept_at& accept) const noexcept;
    /// Trains the codes again on the live vectors, when the walk is on, for
    /// the metric of now; a metric the walk does not cover turns it off.
    /// Without memory searches walk exactly until the next training.
    void adapt_walk_() noexcept;
    /// After `count` vectors were added from slot `first` by a batch: codes
    /// them, or retrains once the index has grown to twice the vectors
    /// trained on.
    void extend_walk_(std::size_t first, std::size_t count) noexcept;
    /// Makes the codes of single additions ready, untrained, for the metric
    /// of now, unless the sq8 traversal's codes serve them; false without
    /// memory, with none kept.
    bool prepare_build_codes_() noexcept;

    /// Rebuilds the key index from the node keys, as after a load or view;
    /// false when memory ran out, with the key index left empty.
    bool reindex_keys_() noexcept;
    /// Writes the extras of the vector in `block`, before it is published.
    void fill_block_extras_(std::byte* block) const noexcept {
        extras_.fill(vector_metric_, block, vectors_.extras_of_block(block));
    }
    /// Writes the extras of every stored vector, as a load does; a view marks
    /// its sums of squares to be summed when first measured.
    void fill_all_extras_() noexcept;

    /// Where a batch reads its vectors: row i at `table[i]` when there is a
    /// table, else at byte i x `stride` of `first`; or, with a `reader`,
    /// written by `reader(reader_state, i, buffer)` into a buffer of
    /// `row_bytes`, one row at a time.
    struct batch_rows_t {
        std::byte const* first = nullptr;
        std::size_t stride = 0;
        std::byte const* const* table = nullptr;
        void (*reader)(void* state, std::size_t row, void* output) = nullptr;
        void* reader_state = nullptr;
        std::size_t row_bytes = 0;
        std::byte const* at(std::size_t i) const noexcept { return table ? table[i] : first + i * stride; }
    };
    /// Called on the calling thread between rounds with the count linked so
    /// far; false stops and undoes the batch.
    struct batch_rounds_t {
        bool (*call)(void* state, std::size_t added) noexcept = nullptr;
        void* state = nullptr;
    };

    /// `add_batch` of `rows`, converted into the stored kind by `cast`
    /// (dense_batch_add.cpp). `stop(stop_state)`, when given, is asked by the
    /// workers before each element; nonzero stops and undoes the batch.
    error_t add_batch_(key_t const* keys, batch_rows_t rows, std::size_t count, cast_routine_t cast,
                       std::size_t threads, batch_rounds_t on_round, int (*stop)(void*), void* stop_state) noexcept;

    // ---- Persistence helpers (dense_serialization.cpp) ----
    /// The steps of `deserialize_from`, which resets the index when one fails.
    serialization_result_t deserialize_steps_(byte_input_ref_t input, index_dense_serialization_config_t config,
                                              std::size_t stream_bytes) noexcept;
    /// The thread limits a rebuild restores (the graph's, or the hardware's
    /// without a graph; 0 counting as 1), taken before the index is reset.
    index_limits_t begin_rebuild_() noexcept;
    /// The three steps below in order, for a load and a view alike; the
    /// message of the first refusal, or null.
    char const* accept_head_(index_dense_head_t head, std::size_t rows, std::size_t cols, bool vectors_excluded,
                             std::size_t threads) noexcept;
    /// Magic, version, old kind codes and key and slot kinds; the message of
    /// the first refusal, or null.
    char const* check_head_(index_dense_head_t head) noexcept;
    /// The matrix's vector size against the header's dimensions and kind.
    char const* check_vector_size_(index_dense_head_t head, std::size_t rows, std::size_t cols,
                                   bool vectors_excluded) noexcept;
    /// Takes multi, metric, scratch for `threads` and casts from the header,
    /// and makes a graph when there is none.
    char const* adopt_head_(index_dense_head_t head, std::size_t threads) noexcept;
    /// Checks the row count against the graph, reserves it, points the vector
    /// addresses into `matrix` when one is given, and rebuilds thread ids,
    /// keys and free slots.
    char const* finish_rebuild_(std::size_t rows, index_limits_t remembered, std::byte* matrix) noexcept;

    void destroy_() noexcept;
    void take_(index_dense_t& other) noexcept;

    /// The completed configuration.
    index_dense_config_t dense_config_;
    /// The owned graph, 64-byte aligned; null in a shell.
    graph_t* graph_ = nullptr;
    /// One slice of `bytes_per_vector` bytes per thread id, for conversions.
    std::byte* cast_scratch_ = nullptr;
    std::size_t cast_scratch_bytes_ = 0;
    /// Conversions into and out of the stored kind.
    casts_punned_t scalar_casts_;
    /// The metric; its dimensions and scalar kind define the stored vectors.
    metric_punned_t vector_metric_;
    /// The stored vectors.
    vector_store_t vectors_;
    /// What each stored vector keeps in its extras; decided when the store
    /// is made, loaded or viewed, and kept while it holds vectors.
    vector_extras_t extras_;
    /// The codes of the sq8 traversal.
    code_walk_t walk_;
    /// The codes single additions walk on under the exact traversal; never saved.
    build_codes_t build_codes_;
    /// The keys and the free slots of removed entries.
    key_index_t keys_;
    /// The thread ids; lending them changes only the pool.
    mutable thread_id_pool_t thread_ids_;
    /// Written into the node of a removed entry; all ones.
    key_t removed_key_ = std::numeric_limits<key_t>::max();
    /// Whether any node may carry `removed_key_`; false again only once
    /// the nodes are cleared or rebuilt.
    std::atomic<bool> removed_keys_written_{false};
    /// Set by a view, cleared by `reset`.
    viewed_stream_t viewed_;
};

struct index_dense_t::state_result_t {
    /// The index made, or a shell on failure.
    index_dense_t index;
    /// Empty on success.
    error_t error;
};

} // namespace ostra::quorvex
