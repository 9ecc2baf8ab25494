/*
 * quorvex.h: the flat C interface of the quorvex vector-search engine.
 *
 * Conventions shared by every function:
 *  - A function that works on an index takes its handle first. Every function
 *    except quorvex_version takes an error out-parameter last.
 *  - On failure a function stores a message into *error and returns a neutral
 *    value. On success it leaves *error untouched: it never clears it. Set your
 *    quorvex_error_t to NULL before a call and test it afterwards.
 *  - Messages are static texts: never free them. A NULL error pointer is
 *    accepted; the message is then dropped.
 *  - A NULL handle is refused by every function but quorvex_free (which
 *    ignores it) with "Null argument!" and a neutral result; so is a NULL
 *    address that a call would read or write. A NULL output with a count of
 *    0 is accepted where a function says so.
 *  - Key 0xFFFFFFFFFFFFFFFF (UINT64_MAX) is reserved: it marks the entries
 *    of removed vectors. quorvex_add and quorvex_rename refuse to store it
 *    ("Key is reserved for removed entries"); functions that only look a
 *    key up answer for it as for an absent key.
 *
 * Calls on one index from several threads. Every function on a handle is in
 * one of four classes, and the index orders them itself, so no misuse can
 * corrupt it:
 *  - readers run with each other, with writers and with snapshots:
 *    quorvex_search, quorvex_search_batch, quorvex_filtered_search, quorvex_search_radius,
 *    quorvex_search_with_options, quorvex_search_batch_with_options,
 *    quorvex_search_radius_with_options, quorvex_get,
 *    quorvex_contains, quorvex_count, quorvex_size, quorvex_removed_count, quorvex_capacity,
 *    quorvex_dimensions, quorvex_connectivity, quorvex_expansion_add, quorvex_expansion_search,
 *    quorvex_hardware_acceleration, quorvex_metric_code, quorvex_describe, quorvex_traversal,
 *    quorvex_rerank_depth;
 *  - writers run with each other and with readers: quorvex_add,
 *    quorvex_remove, quorvex_rename, quorvex_remove_batch, quorvex_rename_batch;
 *  - snapshots run with readers and with each other, but wait for the
 *    running writers and hold new ones off, so they see a consistent index
 *    while searches go on: quorvex_save, quorvex_save_buffer,
 *    quorvex_save_to_new_buffer, quorvex_serialized_length,
 *    quorvex_memory_usage, quorvex_keys, quorvex_verify, quorvex_exact_search_stored,
 *    quorvex_exact_search_radius_stored;
 *  - exclusive calls wait for every other call and hold all of them off:
 *    quorvex_load, quorvex_load_buffer, quorvex_view, quorvex_view_buffer,
 *    quorvex_reserve, quorvex_clear, quorvex_compact, quorvex_compact_stoppable,
 *    quorvex_add_batch, quorvex_add_batch_stoppable, quorvex_add_batch_read,
 *    and the setters
 *    quorvex_change_expansion_add, quorvex_change_expansion_search,
 *    quorvex_change_threads_add, quorvex_change_threads_search,
 *    quorvex_change_metric_kind, quorvex_change_metric, quorvex_change_metric_with_state,
 *    quorvex_change_traversal, quorvex_change_rerank_depth,
 *    quorvex_change_build_codes.
 * Two rules remain the caller's:
 *  - a filter or metric callback must not call any function on the index it
 *    runs for: the call would wait behind a waiting exclusive call, which
 *    itself waits for the call running the callback;
 *  - quorvex_free needs every other call on the handle to have returned,
 *    and the handle is not used again.
 * The index-free functions (quorvex_version, quorvex_distance, quorvex_cast,
 * quorvex_exact_search, quorvex_exact_search_radius, quorvex_metric_name,
 * quorvex_metadata, quorvex_metadata_buffer, quorvex_free_buffer,
 * quorvex_fault_text) may run at any time.
 *
 * The header compiles as C99 and as C++.
 */
#ifndef QUORVEX_H
#define QUORVEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(QUORVEX_BUILDING_LIBRARY)
#define QUORVEX_EXPORT __attribute__((visibility("default")))
#else
#define QUORVEX_EXPORT
#endif

/* C++ sees the enumerations with a fixed 32-bit base, so that any value a C
 * caller passes is a valid value there and can be refused cleanly. */
#ifdef __cplusplus
#define QUORVEX_ENUM_BASE : int32_t
#else
#define QUORVEX_ENUM_BASE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque handle of one index. Made only by quorvex_init, destroyed only by quorvex_free. */
typedef void* quorvex_index_t;

/** Address of a constant, static message text. The receiver never frees it. */
typedef char const* quorvex_error_t;

/** A caller-chosen 64-bit key. */
typedef uint64_t quorvex_key_t;

/**
 * A 32-bit IEEE float distance; smaller is closer.
 *
 * Limit: every distance is one ordered sum, in 32-bit floats for every kind
 * but f64 (whose double result is rounded to a float at the end), and a sum
 * beyond the largest float (about 3.4e38) becomes infinite, which ranks
 * vectors wrongly: infinite distances tie. Nothing checks for it. The sums
 * stay finite when every stored and query vector has a Euclidean norm of at
 * most 2^60 (about 1.15e18) for "l2sq" (whose squared distances reach
 * (|a| + |b|)^2), "ip", "cos", "haversine" and "divergence", and at most
 * 2^30 / sqrt(dimensions) for "pearson", whose sums grow with the dimension
 * as well; i8 and b1 storage cannot overflow. The R package refuses vectors
 * beyond these limits.
 */
typedef float quorvex_distance_t;

/**
 * A caller's distance function over two read-only vectors in the index's
 * scalar kind. It receives no length and no context; installed with a state
 * by quorvex_change_metric, it receives that state as a third, pointer-sized
 * argument.
 */
typedef quorvex_distance_t (*quorvex_metric_t)(void const* first, void const* second);

/**
 * A caller's distance function that also receives a state: the pointer given
 * to quorvex_change_metric_with_state, passed through unchanged.
 */
typedef quorvex_distance_t (*quorvex_metric_with_state_t)(void const* first, void const* second, void* state);

/** A caller's key filter: non-zero accepts `key`. `state` is passed through unchanged. */
typedef int (*quorvex_filter_t)(quorvex_key_t key, void* state);

/** Distance metrics. */
typedef enum quorvex_metric_kind_t QUORVEX_ENUM_BASE {
    quorvex_metric_unknown_k = 0,
    quorvex_metric_cos_k = 1,        /**< one minus the cosine of the angle */
    quorvex_metric_ip_k = 2,         /**< one minus the inner product */
    quorvex_metric_l2sq_k = 3,       /**< squared Euclidean distance */
    quorvex_metric_haversine_k = 4,  /**< great-circle angle in radians between (latitude, longitude) in degrees */
    quorvex_metric_divergence_k = 5, /**< Jensen-Shannon divergence */
    quorvex_metric_pearson_k = 6,    /**< one minus the Pearson correlation */
    quorvex_metric_jaccard_k = 7,    /**< Jaccard distance on packed bits */
    quorvex_metric_hamming_k = 8,    /**< number of differing bits */
    quorvex_metric_tanimoto_k = 9,   /**< Tanimoto distance on packed bits */
    quorvex_metric_sorensen_k = 10,  /**< Sorensen-Dice distance on packed bits */
    quorvex_metric_manhattan_k = 11  /**< sum of the absolute differences (L1); saved as the letter 'm' */
} quorvex_metric_kind_t;

/** Storage kinds of vector components. */
typedef enum quorvex_scalar_kind_t QUORVEX_ENUM_BASE {
    quorvex_scalar_unknown_k = 0,
    quorvex_scalar_f32_k = 1,  /**< 32-bit IEEE float */
    quorvex_scalar_f64_k = 2,  /**< 64-bit IEEE float */
    quorvex_scalar_f16_k = 3,  /**< 16-bit IEEE half-precision float */
    quorvex_scalar_i8_k = 4,   /**< signed byte */
    quorvex_scalar_b1_k = 5,   /**< packed bits, eight components per byte, first in the top bit */
    quorvex_scalar_bf16_k = 6  /**< bfloat16: the upper half of a 32-bit float */
} quorvex_scalar_kind_t;

/** Options of a new index. Zero fields take the engine's defaults. */
typedef struct quorvex_init_options_t {
    /** Built-in metric; 0 for none. */
    quorvex_metric_kind_t metric_kind;
    /** A caller's metric that replaces the built-in one; NULL to use the built-in one. */
    quorvex_metric_t metric;
    /** Storage kind of the vectors. */
    quorvex_scalar_kind_t scalar_kind;
    /** Components per vector (bits for packed bits). */
    size_t dimensions;
    /** Neighbours per node on the upper graph levels; 0 for 16. */
    size_t connectivity;
    /** Search breadth while inserting; 0 for 128. */
    size_t expansion_add;
    /** Search breadth while querying; 0 for 64. */
    size_t expansion_search;
    /** Whether several vectors may share one key. */
    bool multi;
} quorvex_init_options_t;

/**
 * The library's version, "2.23.0", which is also the format version of the
 * indexes it saves. The text is static, at the same address on every call;
 * never free it.
 */
QUORVEX_EXPORT char const* quorvex_version(void);

/**
 * Measures two vectors with a built-in metric, without an index.
 *
 * `first` and `second` each hold `dimensions` scalars of `scalar_kind`
 * ((dimensions + 7) / 8 bytes for quorvex_scalar_b1_k). Bit metrics over other
 * kinds compare the first `dimensions` bytes of each vector as packed bits.
 *
 * When the pair has no built-in routine (an unknown metric, a numeric metric
 * over packed bits, divergence over i8, haversine over anything but f32 and
 * f64 or over fewer than 2 dimensions), stores "Unknown metric kind!" and
 * returns NaN. Null vectors with a non-zero size store "Null argument!".
 */
QUORVEX_EXPORT quorvex_distance_t quorvex_distance(void const* first, void const* second,
                                                   quorvex_scalar_kind_t scalar_kind, size_t dimensions,
                                                   quorvex_metric_kind_t metric_kind, quorvex_error_t* error);

/**
 * Brute-force k-nearest-neighbour search of every query over a dataset,
 * without an index.
 *
 * The dataset holds `dataset_count` vectors, `dataset_stride` bytes apart; the
 * queries `queries_count` vectors, `queries_stride` bytes apart; all of
 * `dimensions` scalars of `scalar_kind`. For query j and rank r, the key at
 * byte offset j * keys_stride + 8 * r of `keys` receives the dataset position
 * (0 for the first vector) of its r-th closest vector, and the distance at
 * byte offset j * distances_stride + 4 * r of `distances` its distance. Each
 * distance has the bits quorvex_distance gives with the dataset vector first.
 * A query's vectors come by distance, a NaN distance (a vector holding NaN)
 * after every number, and equal distances by position, so ties at every rank
 * go to the lowest position. Datasets of 2^32 vectors or more are not
 * supported.
 *
 * `wanted_count` above `dataset_count` is clamped to it; the cells of each
 * row past it receive key 0 and the NaN with bits 0x7FA00000. An empty dataset
 * or an empty query set writes nothing and reports nothing.
 *
 * The work runs on `threads` threads, the calling one among them (0 takes
 * the processors the process may run on; at most 1024 run): the queries
 * are shared out, and the dataset as well when there are few queries. The
 * result is the same for every thread count and every kernel set. Memory is
 * 8 bytes per (query, wanted) pair plus a panel of a few hundred kilobytes
 * per thread, whatever the dataset size. The call returns when the whole
 * search is done; a caller that wants to stop a long search early calls it
 * on blocks of queries.
 *
 * Errors: "Unknown metric kind!" when the pair has no built-in routine (as for
 * quorvex_distance); "Null argument!" for a null address that would be read
 * or written; "Out of memory, allocating a temporary buffer for batch results"
 * when that memory cannot be had. Nothing is written on failure.
 */
QUORVEX_EXPORT void quorvex_exact_search(void const* dataset, size_t dataset_count, size_t dataset_stride,
                                         void const* queries, size_t queries_count, size_t queries_stride,
                                         quorvex_scalar_kind_t scalar_kind, size_t dimensions,
                                         quorvex_metric_kind_t metric_kind, size_t wanted_count, size_t threads,
                                         quorvex_key_t* keys, size_t keys_stride, quorvex_distance_t* distances,
                                         size_t distances_stride, quorvex_error_t* error);

/**
 * Brute-force radius search of every query over a dataset, without an index:
 * every dataset vector within `radius` of each query (distance <= radius),
 * measured as quorvex_exact_search measures them, on the same blocked
 * kernels and `threads` (the same answer for every thread count and kernel
 * set). A NaN radius finds nothing; a negative one only negative distances
 * (an inner product above 1, a cosine that rounding takes below 0).
 *
 * Query j's answer is cells starts[j] to starts[j + 1] - 1 of `*keys` (the
 * dataset positions) and of `*distances`, nearest first and equal
 * distances by position; `starts` has room for `queries_count + 1` cells and
 * starts[0] is 0. The two arrays are allocated by the library, only as large
 * as the vectors found: release them with quorvex_free_buffer. Both are NULL
 * when nothing was found. The call returns when the whole search is done: a
 * caller that wants to stop early or show progress calls it on blocks of
 * queries.
 *
 * Errors, with nothing written or allocated: those of quorvex_exact_search,
 * "Null argument!" also for a NULL `starts`, `keys` or `distances`, and
 * "Out of memory!" when the vectors found cannot be held.
 */
QUORVEX_EXPORT void quorvex_exact_search_radius(void const* dataset, size_t dataset_count, size_t dataset_stride,
                                                void const* queries, size_t queries_count, size_t queries_stride,
                                                quorvex_scalar_kind_t scalar_kind, size_t dimensions,
                                                quorvex_metric_kind_t metric_kind, quorvex_distance_t radius,
                                                size_t threads, size_t* starts, quorvex_key_t** keys,
                                                quorvex_distance_t** distances, quorvex_error_t* error);

/**
 * The name of a built-in metric: "cos", "ip", "l2sq", "haversine",
 * "divergence", "pearson", "jaccard", "hamming", "tanimoto", "sorensen" or
 * "manhattan"; a static text, never freed. A value that names none stores "Unknown metric
 * kind!" and returns NULL. Touches no index.
 */
QUORVEX_EXPORT char const* quorvex_metric_name(quorvex_metric_kind_t metric_kind, quorvex_error_t* error);

/**
 * Converts `count` vectors of `dimensions` scalars from `from_kind` into
 * `to_kind` with the conversions an index applies: the bytes written for a
 * vector are exactly those an index storing `to_kind` keeps when the vector
 * is added in `from_kind`. The vectors lie one after the other in `source`
 * and are written one after the other into `target` (packed bits take
 * (dimensions + 7) / 8 bytes a vector). Conversion into i8 scales each
 * vector to unit length on its own, so the unit is the vector, not the
 * scalar. Equal kinds copy the bytes. `source` and `target` must not
 * overlap unless they are the same address and the kinds are equal.
 *
 * Allocates nothing and touches no index; it may run concurrently with
 * anything. Errors: "Unknown scalar kind!" for a kind outside the six, and
 * "Null argument!" for a null address that would be read or written
 * (nothing is converted). Zero vectors, or vectors of zero bytes, do nothing.
 */
QUORVEX_EXPORT void quorvex_cast(quorvex_scalar_kind_t from_kind, quorvex_scalar_kind_t to_kind, size_t dimensions,
                                 size_t count, void const* source, void* target, quorvex_error_t* error);

/* ---- Creation, destruction, getters and setters ------------------------ */

/**
 * Creates an index. With a NULL option record the handle is an empty shell
 * that only a load or a view can fill. Otherwise zero options take the
 * defaults (connectivity 16, base connectivity twice that, expansion_add 128,
 * expansion_search 64), and capacity for the hardware's thread count is
 * reserved, with no room for vectors yet: call quorvex_reserve before adding.
 *
 * `metric` replaces the built-in metric when set. Metric kind 0 without a
 * callback gives an index without a metric, which only a load or view makes
 * usable. Errors: "Unknown metric kind!" for a pair with no built-in routine,
 * "Too many dimensions: a vector must take fewer than 4 GiB of its scalar
 * kind" (a saved stream counts a vector's bytes in 32 bits; this also refuses
 * counts whose byte size would wrap), "Connectivity must be at least 2,
 * otherwise the index degenerates into ropes", "Failed to allocate memory for
 * the index!" (NULL returned), and
 * "Out of memory when preparing contexts!" (a handle is returned that can
 * only be freed).
 */
QUORVEX_EXPORT quorvex_index_t quorvex_init(quorvex_init_options_t const* options, quorvex_error_t* error);

/**
 * Destroys an index and every resource it holds. NULL is accepted. Every
 * other call on the handle must have returned; the handle must not be used
 * again.
 */
QUORVEX_EXPORT void quorvex_free(quorvex_index_t index, quorvex_error_t* error);

/** Number of live entries. */
QUORVEX_EXPORT size_t quorvex_size(quorvex_index_t index, quorvex_error_t* error);
/**
 * Number of removed entries the graph still carries: their nodes guide
 * searches until later additions reuse their slots, so a large count slows
 * searches down. quorvex_compact brings it to 0.
 */
QUORVEX_EXPORT size_t quorvex_removed_count(quorvex_index_t index, quorvex_error_t* error);
/** Number of entries the index can hold before the next quorvex_reserve. */
QUORVEX_EXPORT size_t quorvex_capacity(quorvex_index_t index, quorvex_error_t* error);
/** Components per vector (bits for packed bits). */
QUORVEX_EXPORT size_t quorvex_dimensions(quorvex_index_t index, quorvex_error_t* error);
/** Neighbours per node on the upper graph levels. */
QUORVEX_EXPORT size_t quorvex_connectivity(quorvex_index_t index, quorvex_error_t* error);
/** Beam width of insertions. */
QUORVEX_EXPORT size_t quorvex_expansion_add(quorvex_index_t index, quorvex_error_t* error);
/** Beam width of searches; the width used is at least k. */
QUORVEX_EXPORT size_t quorvex_expansion_search(quorvex_index_t index, quorvex_error_t* error);
/** Sets the beam width of later insertions, stored as given (0 then means 128). */
QUORVEX_EXPORT void quorvex_change_expansion_add(quorvex_index_t index, size_t expansion, quorvex_error_t* error);
/**
 * Sets the beam width of later searches, stored as given (0 then means 64).
 * An exclusive call: to search with another width beside running searches,
 * pass it to quorvex_search_with_options instead.
 */
QUORVEX_EXPORT void quorvex_change_expansion_search(quorvex_index_t index, size_t expansion, quorvex_error_t* error);

/**
 * How searches walk the graph: "exact" (the default) or "sq8"; a static
 * text, never freed. NULL for a NULL handle.
 */
QUORVEX_EXPORT char const* quorvex_traversal(quorvex_index_t index, quorvex_error_t* error);
/**
 * Sets how later searches walk the graph. "exact" measures with the index's
 * metric throughout. "sq8" walks on 8-bit codes of the stored vectors, kept
 * in memory beside them and never saved (saved files do not change), with
 * the metric's integer counterpart: squared L2 of the codes for l2sq, their
 * inner product for ip, and for cos the squared L2 of the codes of the unit
 * vectors (2 - 2 cos for unit vectors, so it ranks as the cosine does).
 * The codes use one scale and a per-dimension range trained on the live
 * vectors, the same on every processor; the candidates the walk ranks best
 * (quorvex_rerank_depth of them) are then ranked by their exact distances,
 * which are the distances returned. For l2sq and cos, candidates that the
 * codes prove farther than k others, whatever the exact sums' rounding, are
 * not measured, and for l2sq a candidate and query whose codes lost nothing
 * (integer data of range 255, such as pixels) take their exact distance,
 * bit for bit, from the codes; neither changes an answer. The walk sums
 * codes with the byte dot products of AVX-512 VNNI or AVX-VNNI where the
 * processor has them (quorvex_change_kernels chooses the set; every set
 * gives the same answers). Vectors added one at a time
 * (quorvex_add) while the codes are trained search their links' candidates
 * on the codes too, then rank them by exact distance before the links are
 * chosen, so links and the distances kept with them are the exact metric's
 * and the graph is the same on every processor. Where the codes cannot tell
 * a vector's nearest apart (points closer together than the codes resolve)
 * that level is searched again exactly, which keeps the links as good; a
 * thread id whose additions meet that often searches exactly at once for a
 * few levels before it tries the codes again. Batch additions and
 * compaction measure exactly.
 *
 * Training runs at this call (asking for "sq8" again retrains), after
 * quorvex_load and quorvex_view (also of a buffer), quorvex_compact and
 * quorvex_change_metric(_kind), and at the end of a batch addition that
 * finds the index at least twice as large as the vectors trained on (or
 * none trained on). Vectors added one at a time in between are coded with
 * the ranges as trained, clamped to them. While the codes are trained on no
 * vector, searches walk exactly. Radius searches always walk exactly.
 *
 * Refused, with the traversal unchanged: another name with "Unknown
 * traversal: use \"exact\" or \"sq8\"", a metric other than l2sq, ip and cos
 * with "The sq8 traversal covers the l2sq, ip and cos metrics only", a
 * scalar kind other than f64, f32, f16 and bf16 with "The sq8 traversal
 * covers vectors of f64, f32, f16 and bf16 only", more than 32768
 * dimensions with "The sq8 traversal takes vectors of 1 to 32768
 * dimensions", and "Out of memory!". A metric change the walk does not cover
 * turns it back to "exact". Waits for every other call on the index.
 */
QUORVEX_EXPORT void quorvex_change_traversal(quorvex_index_t index, char const* codes, quorvex_error_t* error);
/**
 * Candidates an "sq8" walk ranks by exact distance; 0 (the default) for the
 * search expansion. At least k are ranked; of the rest, those that cannot be
 * among the k nearest are skipped (see quorvex_change_traversal).
 */
QUORVEX_EXPORT size_t quorvex_rerank_depth(quorvex_index_t index, quorvex_error_t* error);
/** Sets the re-rank depth of later "sq8" searches, stored as given. */
QUORVEX_EXPORT void quorvex_change_rerank_depth(quorvex_index_t index, size_t depth, quorvex_error_t* error);
/**
 * Whether vectors added one at a time (quorvex_add) under the "exact"
 * traversal search their links' candidates on 8-bit codes kept for the
 * additions alone (true, the default), as additions do under "sq8". The
 * codes are trained once, on the first 1024 vectors stored (or on every
 * vector loaded, at the first addition after a load), and cover what "sq8"
 * covers with at least 32 dimensions. They take one byte per dimension and
 * vector in memory, counted by quorvex_memory_usage, and are never saved or
 * searched: searches, saved files and the distances returned are those of
 * the exact metric, and a graph built on one thread is the same on every
 * processor. false for a NULL handle.
 */
QUORVEX_EXPORT bool quorvex_build_codes(quorvex_index_t index, quorvex_error_t* error);
/**
 * Turns the codes of quorvex_build_codes on or off for later additions; off
 * releases their memory. Stores "Out of memory!" when they cannot be made,
 * leaving them off. Waits for every other call on the index.
 */
QUORVEX_EXPORT void quorvex_change_build_codes(quorvex_index_t index, bool enabled, quorvex_error_t* error);
/**
 * Sets how many threads may add at once, keeping capacity and the search
 * thread count. Stores "Out of memory!" when the reservation fails. Waits
 * for every other call on the index, like every setter.
 */
QUORVEX_EXPORT void quorvex_change_threads_add(quorvex_index_t index, size_t threads, quorvex_error_t* error);
/** As quorvex_change_threads_add, for searches. */
QUORVEX_EXPORT void quorvex_change_threads_search(quorvex_index_t index, size_t threads, quorvex_error_t* error);
/** An estimate of the bytes the index holds. */
QUORVEX_EXPORT size_t quorvex_memory_usage(quorvex_index_t index, quorvex_error_t* error);
/**
 * "serial" when the index can measure vectors, "uninitialized" otherwise
 * (also for a NULL handle); a static text.
 */
QUORVEX_EXPORT char const* quorvex_hardware_acceleration(quorvex_index_t index, quorvex_error_t* error);

/**
 * The name of the distance kernels every index and exact search of the
 * process uses: "serial", "avx2" or "avx512"; a static text. At the first
 * use, the sets the processor runs are timed on a short probe of the batch
 * sizes a graph produces, and the fastest is kept (not always the widest).
 * Every set gives the bits of the serial definition, so the choice changes
 * speed only.
 */
QUORVEX_EXPORT char const* quorvex_kernels(quorvex_error_t* error);

/**
 * Switches the whole process to the named distance kernels. A NULL name is
 * refused with "Null argument!", a name other than the three above with
 * "Unknown kernel set!", and a set this processor (or this build) lacks with
 * "Kernel set not supported by this processor!"; a refusal changes nothing.
 * Call it while no index operation runs.
 */
QUORVEX_EXPORT void quorvex_change_kernels(char const* name, quorvex_error_t* error);

/**
 * The one-byte code of the index's metric, as saved streams store it: the
 * letter of a built-in metric ('c' cosine, 'i' inner product, 'e' squared
 * Euclidean, 'h', 'd', 'p', 'j', 'b', 't', 's'), or the code a loaded or
 * viewed stream carried, kept as found even when it names no metric; 0 when
 * there is none. An index whose code names no metric refuses additions and
 * searches with "Index has no metric!" until quorvex_change_metric or
 * quorvex_change_metric_kind gives it one; quorvex_metadata reports such a
 * code as quorvex_metric_unknown_k.
 */
QUORVEX_EXPORT unsigned quorvex_metric_code(quorvex_index_t index, quorvex_error_t* error);

/** What an index is: the kinds, dimensions and flag a caller needs to use it. */
typedef struct quorvex_description_t {
    /** Storage kind of the vectors; quorvex_scalar_unknown_k for an empty shell. */
    quorvex_scalar_kind_t scalar_kind;
    /**
     * The built-in metric that metric_code names, also when the storage kind
     * lacks it; quorvex_metric_unknown_k when the code names none.
     */
    quorvex_metric_kind_t metric_kind;
    /** The metric's one-byte code, as quorvex_metric_code returns it. */
    unsigned metric_code;
    /** Components per vector (bits for packed bits). */
    size_t dimensions;
    /** Whether several vectors may share one key. */
    bool multi;
    /**
     * Whether the index can measure vectors, and so add and search: false
     * for a shell, an index made without a metric, or one whose loaded code
     * names no metric its storage kind has ("Index has no metric!").
     */
    bool has_metric;
} quorvex_description_t;

/**
 * Fills `description` with what the index is. Call class: reader. Errors:
 * "Null argument!" for a NULL handle or `description`, which is then left as
 * it was.
 */
QUORVEX_EXPORT void quorvex_describe(quorvex_index_t index, quorvex_description_t* description,
                                     quorvex_error_t* error);

/**
 * Replaces the metric with the built-in one of `metric_kind`, keeping the
 * dimensions and scalar kind. Links already made stay. When that pair has no
 * built-in routine the change is refused, the previous metric kept, and
 * "Unknown metric kind!" stored.
 */
QUORVEX_EXPORT void quorvex_change_metric_kind(quorvex_index_t index, quorvex_metric_kind_t metric_kind,
                                               quorvex_error_t* error);

/**
 * Replaces the metric with a caller's function, labelled `metric_kind` (the
 * kind a later save stores). With a non-NULL `state`, the function is called
 * as metric(first, second, state): such a function is a
 * quorvex_metric_with_state_t, which quorvex_change_metric_with_state takes
 * without a cast. It must be safe to call from every thread that adds or
 * searches. A NULL function is refused with "Unknown metric kind!".
 */
QUORVEX_EXPORT void quorvex_change_metric(quorvex_index_t index, quorvex_metric_t metric, void* state,
                                          quorvex_metric_kind_t metric_kind, quorvex_error_t* error);

/**
 * As quorvex_change_metric with a state, typed for it: every distance is
 * metric(first, second, state), `state` passed through unchanged (NULL
 * included). A NULL function is refused with "Unknown metric kind!". Call
 * class: exclusive, like every setter.
 */
QUORVEX_EXPORT void quorvex_change_metric_with_state(quorvex_index_t index, quorvex_metric_with_state_t metric,
                                                     void* state, quorvex_metric_kind_t metric_kind,
                                                     quorvex_error_t* error);

/* ---- Vector operations ---------------------------------------------------- */

/**
 * Stores a copy of `vector`, of `dimensions` components of `scalar_kind`,
 * under `key`; the index converts it to its own kind. Errors: "Unknown
 * scalar kind!", "Key is reserved for removed entries" (for UINT64_MAX),
 * "Duplicate keys not allowed in high-level wrappers", "Can't add to an
 * immutable index", "Reserve capacity ahead of insertions!", "Out of
 * memory!", "Index has no graph!", "Index has no metric!", "Null argument!".
 * "Duplicate keys not allowed in high-level wrappers" is a fixed text kept
 * for compatibility; it means that `key` is already stored and the index
 * keeps one vector per key (`multi` off). The index is unchanged.
 */
QUORVEX_EXPORT void quorvex_add(quorvex_index_t index, quorvex_key_t key, void const* vector,
                                quorvex_scalar_kind_t scalar_kind, quorvex_error_t* error);

/**
 * Stores `count` vectors of `vector_kind` under `keys[0]` .. `keys[count - 1]`:
 * the i-th vector starts `i * stride` bytes after `vectors`. New slots are
 * handed out in input order; slots of removed entries are left for
 * quorvex_add and quorvex_compact. The vectors are linked on `threads`
 * threads (0 for the hardware's count), which the thread counts are raised
 * to when they were lower; the capacity grows as needed.
 *
 * Reproducible: the saved stream that results is byte-identical for any
 * `threads` and any kernel set, given the same index before the call and
 * the same keys and vectors in the same order.
 *
 * Call class: exclusive, as quorvex_compact.
 *
 * All or nothing: on failure no vector of the batch is stored and the index
 * holds exactly what it held before. Errors: those of quorvex_add, and
 * "Duplicate keys not allowed in high-level wrappers" also for a key given
 * twice in the batch of an index without multiple vectors per key. With a
 * `count` of 0, `keys` and `vectors` may be NULL.
 */
QUORVEX_EXPORT void quorvex_add_batch(quorvex_index_t index, quorvex_key_t const* keys, void const* vectors,
                                      size_t count, size_t stride, quorvex_scalar_kind_t vector_kind,
                                      size_t threads, quorvex_error_t* error);

/**
 * Told how many vectors of a batch are linked so far, on the thread that
 * called quorvex_add_batch_stoppable, between rounds of the batch; nonzero
 * means stop.
 */
typedef int (*quorvex_batch_progress_t)(void* state, size_t added);

/**
 * quorvex_add_batch that reports progress and can be called off: once
 * `progress(state, added)` answers nonzero the batch is undone and the call
 * fails with "Batch addition was stopped", leaving the index exactly as it
 * was. `progress` runs on the calling thread and must not call functions
 * on this index. A NULL `progress` never stops. Call class: exclusive.
 */
QUORVEX_EXPORT void quorvex_add_batch_stoppable(quorvex_index_t index, quorvex_key_t const* keys,
                                                void const* vectors, size_t count, size_t stride,
                                                quorvex_scalar_kind_t vector_kind, size_t threads,
                                                quorvex_batch_progress_t progress, void* state,
                                                quorvex_error_t* error);

/**
 * Writes the vector of row `row` of a batch into `output`: the index's
 * dimensions' worth of the batch's `vector_kind`, as quorvex_add_batch
 * would read it at the row's place.
 */
typedef void (*quorvex_batch_row_reader_t)(void* state, size_t row, void* output);

/**
 * quorvex_add_batch_stoppable of vectors that `read(read_state, row, output)`
 * writes one at a time, rows 0 .. `count - 1` in order, each once, on the
 * calling thread and before the first link: for inputs that are not stored
 * row after row (a column-major or sparse matrix), which then need no copy
 * of the whole batch. The index that results, and the saved stream, are
 * those of quorvex_add_batch given the same vectors, so the guarantees are
 * the same: reproducible for any `threads` and kernel set, all or nothing.
 * `read` must not call functions on this index. Call class: exclusive.
 */
QUORVEX_EXPORT void quorvex_add_batch_read(quorvex_index_t index, quorvex_key_t const* keys, size_t count,
                                           quorvex_batch_row_reader_t read, void* read_state,
                                           quorvex_scalar_kind_t vector_kind, size_t threads,
                                           quorvex_batch_progress_t progress, void* state,
                                           quorvex_error_t* error);

/**
 * Writes up to `count` vectors stored under `key` into `vectors`, one after
 * the other, converted to `scalar_kind`; returns how many (0 for an absent
 * key). "Unknown scalar kind!" for a kind outside the enumeration. With a
 * `count` of 0, `vectors` may be NULL.
 */
QUORVEX_EXPORT size_t quorvex_get(quorvex_index_t index, quorvex_key_t key, size_t count, void* vectors,
                                  quorvex_scalar_kind_t scalar_kind, quorvex_error_t* error);

/** Removes every entry of `key` and returns how many; their slots are reused by later additions. */
QUORVEX_EXPORT size_t quorvex_remove(quorvex_index_t index, quorvex_key_t key, quorvex_error_t* error);
/**
 * Moves every entry of `from` to `to` and returns how many. A `to` of
 * UINT64_MAX is refused with "Key is reserved for removed entries".
 */
QUORVEX_EXPORT size_t quorvex_rename(quorvex_index_t index, quorvex_key_t from, quorvex_key_t to,
                                     quorvex_error_t* error);
/**
 * Removes every entry of each of the `count` keys at once and returns how
 * many entries went; a key given twice, or absent, counts once, or not at
 * all. All or nothing: on failure no entry is removed. Call class: writer;
 * a concurrent reader sees either none of the batch or all of it. Errors:
 * "Can't remove from an immutable index", "Can't allocate memory for a
 * free-list", "Null argument!" (a NULL `keys` with a non-zero `count`),
 * returning 0.
 */
QUORVEX_EXPORT size_t quorvex_remove_batch(quorvex_index_t index, quorvex_key_t const* keys, size_t count,
                                           quorvex_error_t* error);

/**
 * Moves the entries of `from[i]` to `to[i]` for each i from 0 to `count - 1`
 * in order, as that many quorvex_rename calls would, at once, and returns
 * how many entries moved. A pair of equal keys leaves its entries where they
 * are and counts them. All or nothing: on failure no entry has moved. Call
 * class: writer, seen by readers as one change. Errors, returning 0: "Key is
 * reserved for removed entries" (a `to` of UINT64_MAX) and, in an index
 * without several vectors per key, "Renaming impossible, the key is already
 * in use" for a pair whose `to` holds an entry at its turn, after the pairs
 * before it; for both, `*refused` (when `refused` is not NULL) receives the
 * position of the pair. "Can't rename in an immutable index", "Out of
 * memory!" and "Null argument!" (NULL `from` or `to` with a non-zero
 * `count`) leave `*refused` as it was.
 */
QUORVEX_EXPORT size_t quorvex_rename_batch(quorvex_index_t index, quorvex_key_t const* from,
                                           quorvex_key_t const* to, size_t count, size_t* refused,
                                           quorvex_error_t* error);

/** Whether `key` has an entry. */
QUORVEX_EXPORT bool quorvex_contains(quorvex_index_t index, quorvex_key_t key, quorvex_error_t* error);
/** Number of entries of `key`. */
QUORVEX_EXPORT size_t quorvex_count(quorvex_index_t index, quorvex_key_t key, quorvex_error_t* error);
/**
 * Makes room for `capacity` entries (rounded up: 1024 gives 2048) and resets
 * the thread counts to the hardware's. "Out of memory!" on failure.
 */
QUORVEX_EXPORT void quorvex_reserve(quorvex_index_t index, size_t capacity, quorvex_error_t* error);
/** Removes every entry, keeping capacity. */
QUORVEX_EXPORT void quorvex_clear(quorvex_index_t index, quorvex_error_t* error);

/* ---- Search ----------------------------------------------------------------- */

/**
 * Writes the keys and distances of up to `count` nearest live entries to
 * `query` (of `scalar_kind`, converted to the index's kind), in ascending
 * distance, into `keys` and `distances`, each with room for `count` cells;
 * returns how many were found. A NaN distance (a stored vector or query
 * holding NaN) ranks after every number, as in quorvex_exact_search. The
 * cells past them receive key 0 and the NaN with bits 0x7FA00000. Errors
 * write no cell: "Unknown scalar kind!", "Index has no metric!" (a loaded
 * stream whose metric code names none, see quorvex_metric_code), "Out of
 * memory!", "Null argument!". An empty shell finds nothing and reports
 * nothing. With a `count` of 0, `keys` and `distances` may be NULL.
 */
QUORVEX_EXPORT size_t quorvex_search(quorvex_index_t index, void const* query, quorvex_scalar_kind_t scalar_kind,
                                     size_t count, quorvex_key_t* keys, quorvex_distance_t* distances,
                                     quorvex_error_t* error);

/**
 * Settings of one search, for quorvex_search_with_options and its batch and
 * radius forms: each field that is 0 takes the index's own setting, so a
 * zeroed record searches as quorvex_search does. Searches running at once
 * may each pass their own; none of them changes the index.
 */
typedef struct quorvex_search_options_t {
    /** Beam width of this search (at least k is used); 0 for quorvex_expansion_search. */
    size_t expansion;
    /**
     * Candidates an "sq8" walk ranks by exact distance in this search (at
     * least k); 0 for quorvex_rerank_depth, whose 0 means this search's beam
     * width. Ignored by the exact walk and by radius searches.
     */
    size_t rerank_depth;
} quorvex_search_options_t;

/**
 * As quorvex_search, or as quorvex_filtered_search when `filter` is not
 * NULL, with the settings of `options` for this search only (NULL for the
 * index's). The answer is the one quorvex_search gives after
 * quorvex_change_expansion_search (and quorvex_change_rerank_depth) to the
 * same values, without that exclusive call. Widths beyond the entries the
 * index holds search as wide as the index, so memory is bounded by the
 * index, not by the request. Call class: reader.
 */
QUORVEX_EXPORT size_t quorvex_search_with_options(quorvex_index_t index, void const* query,
                                                  quorvex_scalar_kind_t scalar_kind, size_t count,
                                                  quorvex_search_options_t const* options, quorvex_filter_t filter,
                                                  void* state, quorvex_key_t* keys, quorvex_distance_t* distances,
                                                  quorvex_error_t* error);

/**
 * Runs quorvex_search for each of `queries_count` queries of `scalar_kind`,
 * the first at `queries` and each next one `queries_stride` bytes further,
 * on `threads` threads, the calling one among them (0 takes the processors
 * the process may run on; never more than the index's search thread count).
 * Each thread borrows one thread id for all the queries it answers instead
 * of one per query. Query i writes its `count` cells at keys + i * count and
 * distances + i * count exactly as quorvex_search writes them, and how many
 * it found at found[i] when `found` is not NULL. The answers are those of
 * quorvex_search whatever the thread count. Errors are those of
 * quorvex_search, the first one met; the cells are then unspecified. With
 * a `queries_count` of 0 nothing is read or written; with a `count` of 0,
 * `keys` and `distances` may be NULL. Call class: reader.
 */
QUORVEX_EXPORT void quorvex_search_batch(quorvex_index_t index, void const* queries, size_t queries_count,
                                         size_t queries_stride, quorvex_scalar_kind_t scalar_kind, size_t count,
                                         size_t threads, quorvex_key_t* keys, quorvex_distance_t* distances,
                                         size_t* found, quorvex_error_t* error);

/**
 * As quorvex_search_batch, each query searched with the settings of
 * `options` (NULL for the index's), as quorvex_search_with_options does.
 */
QUORVEX_EXPORT void quorvex_search_batch_with_options(quorvex_index_t index, void const* queries,
                                                      size_t queries_count, size_t queries_stride,
                                                      quorvex_scalar_kind_t scalar_kind, size_t count,
                                                      size_t threads, quorvex_search_options_t const* options,
                                                      quorvex_key_t* keys, quorvex_distance_t* distances,
                                                      size_t* found, quorvex_error_t* error);

/**
 * As quorvex_search, keeping only entries whose key `filter(key, state)`
 * accepts (non-zero). The filter runs on the calling thread, at most once
 * per stored vector, never for removed entries; refused entries still guide
 * the search.
 */
QUORVEX_EXPORT size_t quorvex_filtered_search(quorvex_index_t index, void const* query,
                                              quorvex_scalar_kind_t scalar_kind, size_t count,
                                              quorvex_filter_t filter, void* state, quorvex_key_t* keys,
                                              quorvex_distance_t* distances, quorvex_error_t* error);

/**
 * Finds every live entry within `radius` of `query` (of `scalar_kind`,
 * converted to the index's kind): those at a distance of at most `radius`,
 * in the index's metric and scale. With `exact` true every stored vector is
 * measured, so none is missed. Otherwise the graph is walked as by
 * quorvex_search, with a beam of the search expansion that never drops an
 * entry within the radius and stops only once the closest entry left to
 * expand lies beyond both the radius and the beam: faster, and it finds the
 * entries linked to the query's neighbourhood, which is nearly all of them
 * on a well-connected graph. A NaN or negative radius finds nothing.
 *
 * Writes the nearest `capacity` of them, in ascending distance and among
 * equal distances ascending key, into `keys` and `distances`, and returns
 * how many there are, also when that is more than `capacity`: call it again
 * with room for the returned count to have them all (between two calls a
 * concurrent writer can change the answer). Cells past the ones written are
 * untouched; nothing is written on failure. With a `capacity` of 0, `keys`
 * and `distances` may be NULL.
 *
 * Call class: reader. Errors: "Unknown scalar kind!", "Index has no
 * metric!", "Out of memory!", "Null argument!", returning 0.
 */
QUORVEX_EXPORT size_t quorvex_search_radius(quorvex_index_t index, void const* query,
                                            quorvex_scalar_kind_t scalar_kind, quorvex_distance_t radius,
                                            bool exact, size_t capacity, quorvex_key_t* keys,
                                            quorvex_distance_t* distances, quorvex_error_t* error);

/**
 * As quorvex_search_radius, the graph walked with the beam width of
 * `options` (NULL for the index's) instead of the search expansion.
 */
QUORVEX_EXPORT size_t quorvex_search_radius_with_options(quorvex_index_t index, void const* query,
                                                         quorvex_scalar_kind_t scalar_kind,
                                                         quorvex_distance_t radius, bool exact, size_t capacity,
                                                         quorvex_search_options_t const* options,
                                                         quorvex_key_t* keys, quorvex_distance_t* distances,
                                                         quorvex_error_t* error);

/**
 * Brute-force k-nearest-neighbour search over the index's live entries:
 * every stored vector is measured against each of `queries_count` queries
 * of `scalar_kind` (the first at `queries`, each next one `queries_stride`
 * bytes further, converted to the index's kind as quorvex_search converts
 * them), in place and on the blocked kernels of quorvex_exact_search, with
 * the stored vector as the metric's first argument; so the answer is the
 * one a perfect graph search would give, distances to the bit. Query j
 * writes its `wanted_count` cells at byte j * keys_stride of `keys` and
 * j * distances_stride of `distances`: the keys of its nearest entries,
 * nearest first (a NaN distance after every number, equal distances in the
 * order the index holds the entries), and their distances. Returns the cells
 * found per query, the smaller of `wanted_count` and quorvex_size; the cells
 * past them receive key 0 and the NaN with bits 0x7FA00000. In an index of
 * several vectors per key, a key appears once for each of its vectors among
 * the nearest.
 *
 * Runs on `threads` threads, the calling one among them (0 takes the
 * processors the process may run on); the answer is the same for every
 * thread count and kernel set. Memory is the queries in the index's kind, 16
 * bytes per slot the index has handed out (removed entries' included) and
 * what quorvex_exact_search takes; no stored vector is copied. The call
 * returns when the whole search is done: to stop early or show progress,
 * call it on blocks of queries.
 *
 * Call class: snapshot, like quorvex_save: it waits for running additions,
 * removals and renames and holds new ones off, so every query sees the same
 * entries, while searches go on. An empty shell finds nothing. Errors, with
 * nothing written, returning 0: "Unknown scalar kind!", "Index has no
 * metric!", "Out of memory!", "Null argument!" (a NULL handle or `queries`
 * with a non-zero `queries_count`, or NULL `keys` or `distances` with a
 * non-zero `wanted_count`).
 */
QUORVEX_EXPORT size_t quorvex_exact_search_stored(quorvex_index_t index, void const* queries,
                                                  size_t queries_count, size_t queries_stride,
                                                  quorvex_scalar_kind_t scalar_kind, size_t wanted_count,
                                                  size_t threads, quorvex_key_t* keys, size_t keys_stride,
                                                  quorvex_distance_t* distances, size_t distances_stride,
                                                  quorvex_error_t* error);

/**
 * Every live entry within `radius` of each query (distance <= radius, in the
 * index's metric and scale), measured as quorvex_exact_search_stored
 * measures them: the answer of quorvex_search_radius with `exact` true for
 * every query, on the blocked kernels and `threads` threads, keeping only
 * the entries found. The answer is
 * laid out as by quorvex_exact_search_radius: query j's entries are cells
 * starts[j] to starts[j + 1] - 1 of `*keys` and `*distances`, nearest first
 * and among equal distances ascending key; `starts` has room for
 * `queries_count + 1` cells, and the two arrays, allocated by the library
 * and NULL when nothing was found, are released with quorvex_free_buffer.
 *
 * Call class: snapshot. Errors, with nothing written or allocated: those of
 * quorvex_exact_search_stored, and "Null argument!" for a NULL `starts`,
 * `keys` or `distances`.
 */
QUORVEX_EXPORT void quorvex_exact_search_radius_stored(quorvex_index_t index, void const* queries,
                                                       size_t queries_count, size_t queries_stride,
                                                       quorvex_scalar_kind_t scalar_kind, quorvex_distance_t radius,
                                                       size_t threads, size_t* starts, quorvex_key_t** keys,
                                                       quorvex_distance_t** distances, quorvex_error_t* error);

/* ---- Compaction and key listing --------------------------------------------- */

/**
 * Rebuilds the index from its live entries alone: removed entries, which
 * stay in the graph as waypoints until their slots are reused and slow every
 * search that passes them, are dropped. Keys, vectors (bit for bit),
 * configuration, metric and capacity stay; slots are renumbered densely in
 * their previous order, and the graph is built anew on `threads` threads (0
 * for the hardware's count), which the thread counts are raised to when they
 * were lower, as quorvex_add_batch builds it: the saved stream that results
 * is the same for any `threads` and kernel set, and equals that of a fresh
 * index given the live entries in one batch.
 * Compacting pays once removed entries are a good share of the slots the
 * index has handed out, or after heavy churn, whose reused slots cost
 * recall.
 *
 * Call class: exclusive. It waits for every other call on the index and
 * holds them all off while it runs, like quorvex_load.
 *
 * All or nothing: the new index is built beside the old one, which holds its
 * memory until the new one replaces it, so the call needs room for both. On
 * failure the index is exactly as it was. Errors: "Null argument!" for a
 * NULL handle, "Can't compact an immutable index" on a viewed index, "Out of
 * memory!" (or another message of quorvex_add) when the rebuild fails.
 */
QUORVEX_EXPORT void quorvex_compact(quorvex_index_t index, size_t threads, quorvex_error_t* error);

/** Asked whether a long call should give up; nonzero means stop. */
typedef int (*quorvex_stop_t)(void* state);

/**
 * quorvex_compact that can be called off: every worker calls `stop(state)`
 * before each insertion of the rebuild, from several threads at once, and
 * once it answers nonzero the rebuild is dropped and the call fails with
 * "Compaction was stopped", leaving the index exactly as it was. `stop` must
 * be safe to call from any thread and must not call functions on this index;
 * reading a flag that another thread sets is its usual body. A NULL `stop`
 * never stops. Call class: exclusive, as quorvex_compact.
 */
QUORVEX_EXPORT void quorvex_compact_stoppable(quorvex_index_t index, size_t threads, quorvex_stop_t stop,
                                              void* state, quorvex_error_t* error);

/**
 * Writes the distinct live keys in ascending order into `keys`, at most
 * `capacity` of them (the smallest), and returns how many distinct keys there
 * are, also when that is more than `capacity`: call it with NULL and 0 to
 * learn the size of the buffer. A key with several vectors in a multi index
 * appears once. Cells past the ones written are untouched; nothing is written
 * on failure.
 *
 * Call class: snapshot, like quorvex_save. It runs beside searches, waits
 * for running additions, removals and renames and holds new ones off while
 * it reads, so the list is one consistent snapshot.
 *
 * Errors: "Null argument!" for a NULL handle or NULL `keys` with a non-zero
 * `capacity`, "Out of memory!" for the working copy of the keys (returning 0).
 */
QUORVEX_EXPORT size_t quorvex_keys(quorvex_index_t index, quorvex_key_t* keys, size_t capacity,
                                   quorvex_error_t* error);

/* ---- Persistence ------------------------------------------------------------ */

/*
 * A saved index is one byte stream, the same in a file and in a buffer: the
 * stored vectors, a 64-byte header (magic "quorvex", format version 2.23.0,
 * metric, scalar kind, dimensions, multi) and the graph. Every stream read is
 * checked before it is trusted: a damaged or foreign one is refused with a
 * message and never makes the library read outside its bytes.
 *
 * Load and view replace the whole contents of the index. After a load the
 * capacity equals the stored count: reserve before adding. After a view the
 * index is immutable (additions, removals and renames fail) until the next
 * load, view or quorvex_free. A NULL path or option record, or a NULL buffer
 * with a non-zero length, stores "Null argument!".
 */

/*
 * Digests. Every save to a file also writes a digest of it beside it, the
 * small text file `path` followed by ".digest":
 *
 *     quorvex digest 1
 *     xxh64 <16 hexadecimal digits> <size of the file in bytes>
 *
 * (the XXH64 hash of the whole file, seed 0; the same value as
 * `xxhsum -H1`). While a save is under way the digest lists the previous
 * version's record as well, so that a crash at any moment leaves a file and
 * a digest that agree. quorvex_load hashes the bytes as it reads them and
 * refuses a file that its digest does not vouch for ("The file does not
 * match its digest ..."): a damaged file that a check of the stream refuses
 * is reported so too, rather than by that check's message; or whose digest
 * cannot be read ("The digest beside the file ... cannot be read ..."); the
 * index is then empty as after any failed load. A file without a digest (saved
 * by an earlier version) loads as before. quorvex_view does not hash the file,
 * so it stays instant: it reads the digest, and quorvex_verify checks the
 * mapped bytes against it when asked. Buffers have no digest.
 */

/** Bytes of the stream that quorvex_save and quorvex_save_buffer write. Never fails. */
QUORVEX_EXPORT size_t quorvex_serialized_length(quorvex_index_t index, quorvex_error_t* error);

/**
 * Saves the index as the file at `path`. The stream goes to a new file beside
 * it that replaces `path` only once it is complete and on disk, so a failed
 * save leaves the file that was there unchanged. A file that cannot be created
 * (a missing directory, for instance), a write that fails (a full disk gives
 * "No space left on device") and a file that cannot be flushed, synced or
 * renamed into place store the platform's text for the error. The digest
 * beside the file is written with it (see Digests above); saves of one path
 * from several threads of one process take turns at the end, so that file
 * and digest always agree, while saves of one path from several processes at
 * once are the caller's to prevent.
 */
QUORVEX_EXPORT void quorvex_save(quorvex_index_t index, char const* path, quorvex_error_t* error);

/**
 * Replaces the index's contents by the file at `path`. A file that cannot be
 * opened or measured stores the platform's text and leaves the index exactly
 * as it was: nothing was read. A stream that is refused stores why ("Magic
 * header mismatch - the file isn't an index", "File format may be different,
 * please rebuild", "Failed to pull nodes from the stream", ...), and memory
 * that runs out says so ("Out of memory while loading vectors", "Out of
 * memory", ...). After a failure once reading has begun, the index is empty,
 * with no capacity and no thread ids, as if reset: reserve it (or load or
 * view again) before adding.
 */
QUORVEX_EXPORT void quorvex_load(quorvex_index_t index, char const* path, quorvex_error_t* error);

/**
 * Uses the file at `path` in place, mapped read-only: nothing is copied and
 * the index is immutable. The index holds the mapping until it is loaded,
 * viewed again or freed. A view first empties the index, so after any
 * failure, a file that cannot be opened included, the index is empty and
 * nothing stays mapped.
 */
QUORVEX_EXPORT void quorvex_view(quorvex_index_t index, char const* path, quorvex_error_t* error);

/**
 * Writes the stream into the `length` bytes at `buffer`, which needs
 * quorvex_serialized_length bytes; a shorter one stores "Failed to serialize
 * into stream" and holds a partial stream. Bytes past the stream are untouched.
 */
QUORVEX_EXPORT void quorvex_save_buffer(quorvex_index_t index, void* buffer, size_t length, quorvex_error_t* error);

/**
 * Saves the index into a buffer the library sizes and allocates: on success
 * `*buffer` receives its address and `*length` its length in bytes, the
 * stream that quorvex_save_buffer writes. Measuring and writing are one
 * snapshot, so the copy is whole and consistent also while other threads
 * add, remove or rename: they wait for it, and searches go on. (Calling
 * quorvex_serialized_length, then quorvex_save_buffer, leaves a gap in which
 * an addition makes the buffer too short.)
 *
 * The buffer is the caller's from then on: release it with
 * quorvex_free_buffer, from any thread, and never with another function. On
 * failure nothing is allocated and `*buffer` and `*length` are left as they
 * were. Errors: "Null argument!" for a NULL handle, `buffer` or `length`,
 * "Out of memory!" when the buffer cannot be allocated.
 */
QUORVEX_EXPORT void quorvex_save_to_new_buffer(quorvex_index_t index, void** buffer, size_t* length,
                                              quorvex_error_t* error);

/**
 * Releases a buffer that quorvex_save_to_new_buffer allocated, or an array
 * of keys or distances of quorvex_exact_search_radius and
 * quorvex_exact_search_radius_stored. NULL is accepted. Never fails.
 */
QUORVEX_EXPORT void quorvex_free_buffer(void* buffer, quorvex_error_t* error);

/**
 * Replaces the index's contents by the stream in the `length` bytes at
 * `buffer`. The bytes are copied: the buffer may be released after the call.
 */
QUORVEX_EXPORT void quorvex_load_buffer(quorvex_index_t index, void const* buffer, size_t length,
                                        quorvex_error_t* error);

/**
 * Uses the stream in the `length` bytes at `buffer` in place, at any
 * alignment. The buffer stays the caller's: it must outlive the index's use
 * of it and stay unchanged meanwhile; the index never frees it.
 */
QUORVEX_EXPORT void quorvex_view_buffer(quorvex_index_t index, void const* buffer, size_t length,
                                        quorvex_error_t* error);

/**
 * Reads the header of the saved index at `path` without loading it and fills
 * `options`: metric kind, scalar kind, dimensions and multi from the header,
 * no caller metric, and 0 for connectivity and both expansions (they are not
 * stored), ready for quorvex_init. The record is filled also on failure, from
 * whatever header bytes were read (zeros when none were). Failures: the
 * platform's text for a file that cannot be opened or read, "End of file
 * reached!", "Can't infer file size", "Not a dense Quorvex index!", and, for
 * dimensions that do not describe the vectors stored before the header (a
 * damaged header, which must not size an index), "File is corrupted: the
 * matrix's vector size doesn't match the header's dimensions and scalar kind"
 * or "File is corrupted: an index without vectors can't have vectors of more
 * than 1 MiB", as loading reports them.
 */
QUORVEX_EXPORT void quorvex_metadata(char const* path, quorvex_init_options_t* options, quorvex_error_t* error);

/**
 * As quorvex_metadata, over the `length` bytes at `buffer`, which must be more
 * than 64 ("End of file reached!" otherwise). Kind codes of streams written
 * before format 2.10 are remapped to today's, as quorvex_metadata and loading
 * do.
 */
QUORVEX_EXPORT void quorvex_metadata_buffer(void const* buffer, size_t length, quorvex_init_options_t* options,
                                            quorvex_error_t* error);

/* ---- Verification ----------------------------------------------------------- */

/** How a saved file compared with its digest. */
typedef enum quorvex_digest_state_t QUORVEX_ENUM_BASE {
    /** The bytes are those the digest names: the file is whole. */
    quorvex_digest_matches_k = 0,
    /** There is no digest beside the file: it was saved before digests were kept. */
    quorvex_digest_absent_k = 1,
    /** The bytes differ from what the digest names: the file was damaged or changed. */
    quorvex_digest_mismatch_k = 2,
    /** A digest file is there but cannot be read. */
    quorvex_digest_unreadable_k = 3,
    /** Nothing was checked: no path was given, or the index views a caller's buffer. */
    quorvex_digest_not_checked_k = 4,
} quorvex_digest_state_t;

/** A kind of fault in an index's structure, as quorvex_verify finds them. */
typedef enum quorvex_fault_kind_t QUORVEX_ENUM_BASE {
    /** The entry node lies past the last node or is not on the top level (`slot`: the entry). */
    quorvex_fault_entry_k = 0,
    /** A node's level is negative or above the top level (`level`: the node's level). */
    quorvex_fault_level_k = 1,
    /** A neighbour list counts more links than it can hold (`other`: the count). */
    quorvex_fault_overfull_list_k = 2,
    /** A link names a node past the last one (`other`: the slot named). */
    quorvex_fault_link_range_k = 3,
    /** A link on a level names a node that is not on that level (`other`: the slot named). */
    quorvex_fault_link_level_k = 4,
    /** A node links to itself. */
    quorvex_fault_self_link_k = 5,
    /** A neighbour list names one node twice (`other`: that node). */
    quorvex_fault_repeated_link_k = 6,
    /** A node has no stored vector. */
    quorvex_fault_missing_vector_k = 7,
    /** A key is held by a second node of an index that keeps one vector per key (`other`: the first node). */
    quorvex_fault_repeated_key_k = 8,
    /** A node's key is missing from the key table (`other`: the key). */
    quorvex_fault_unindexed_key_k = 9,
    /**
     * A count kept by the index, or stated by the header of the viewed file,
     * disagrees with the nodes (`slot`: the count the nodes give; `other`:
     * the count kept or stated).
     */
    quorvex_fault_count_k = 10,
    /**
     * No walk from the entry node reaches the node on one of its levels
     * (`level`: that level): no search passes through it there, and on
     * level 0 no search can return it, however wide.
     */
    quorvex_fault_unreachable_k = 11,
} quorvex_fault_kind_t;

/** One fault quorvex_verify found. */
typedef struct quorvex_fault_t {
    quorvex_fault_kind_t kind;
    /** The node (slot) where the fault was found; see the kinds for exceptions. */
    uint64_t slot;
    /** The level of the neighbour list; for quorvex_fault_level_k the node's level; -1 otherwise. */
    int32_t level;
    /** What the fault names, as each kind says; 0 otherwise. */
    uint64_t other;
} quorvex_fault_t;

/** What quorvex_verify checked and found. */
typedef struct quorvex_verification_t {
    /** How the saved bytes compared with their digest. */
    quorvex_digest_state_t digest;
    /** Nodes walked, removed entries included. */
    size_t nodes;
    /** Links read, over every level. */
    size_t links;
    /** Faults found, also those beyond the room given for them. */
    size_t faults;
    /**
     * Pairs of a node and one of its levels that no walk from the entry node
     * reaches, each also a quorvex_fault_unreachable_k fault.
     */
    size_t unreachable;
    /** Nodes no walk from the entry node reaches on level 0: no search can return them. */
    size_t unreachable_base;
} quorvex_verification_t;

/**
 * Verifies an index and the file it was saved to, and fills `report`.
 *
 * The digest: an index that views a file (quorvex_view) has its mapped bytes
 * hashed and compared with the digest as it was read when the view was made;
 * one that views a caller's buffer is not checked; any other, when `path` is
 * not NULL, has the file at `path` read once, whole, and compared with the
 * digest beside it (not read at all when there is no digest); without a path
 * nothing is checked (quorvex_digest_not_checked_k).
 *
 * The walk: every node and neighbour list of the graph (links in range, not to
 * the node itself, not repeated, only to nodes on the list's level; lists no
 * fuller than their capacity; levels up to the top level; the entry node on
 * the top level), every stored vector, every key (in the key table under its
 * node, held once unless the index keeps several vectors per key), and the
 * counts (live and removed entries as the nodes give them, against the
 * index's own counts, its key table's and, for a view, the file's header).
 * Reachability: from the entry node on the top level, level by level, each
 * level entered at the nodes reached on the level above, as searches walk;
 * every node and level that no such walk arrives at is a fault, reported
 * after the faults of the lists, the top level first and slots in order.
 * The walks take time proportional to the links, a few milliseconds for
 * 60,000 nodes.
 * The first `capacity` faults go into `faults` in the order found; `faults`
 * may be NULL when `capacity` is 0. A whole index reports none. The digest
 * and the walk are separate: a file changed after its save may still hold a
 * sound graph, and a sound file may describe a faulty one.
 *
 * Call class: snapshot, like quorvex_save. Errors: "Null argument!" for a
 * NULL handle or report, or NULL `faults` with a non-zero `capacity`; the
 * platform's text when the file at `path` cannot be read; "Out of memory!".
 * On error `report` is left as it was.
 */
QUORVEX_EXPORT void quorvex_verify(quorvex_index_t index, char const* path, quorvex_verification_t* report,
                                   quorvex_fault_t* faults, size_t capacity, quorvex_error_t* error);

/**
 * Compares the whole file at `path` with the digest beside it, without
 * loading or even parsing the file, and returns how they compare:
 * quorvex_digest_matches_k, quorvex_digest_absent_k (the file is then not
 * read), quorvex_digest_mismatch_k or quorvex_digest_unreadable_k; the
 * last two also store the message quorvex_load gives for them ("The file
 * does not match its digest ...", "The digest beside the file ... cannot be
 * read ..."). A file that the probe refuses is told apart this way: a
 * mismatch means the bytes were damaged or changed after the save. Errors:
 * "Null argument!" for a NULL path; the platform's text when the file cannot
 * be read, with quorvex_digest_not_checked_k returned.
 */
QUORVEX_EXPORT quorvex_digest_state_t quorvex_check_file_digest(char const* path, quorvex_error_t* error);

/**
 * A short static sentence describing a fault kind, such as "a node links to
 * itself"; "unknown fault" for a value that names none. Never fails.
 */
QUORVEX_EXPORT char const* quorvex_fault_text(quorvex_fault_kind_t kind, quorvex_error_t* error);

#ifdef __cplusplus
}
#endif

#endif
