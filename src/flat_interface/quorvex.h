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

/** A 32-bit IEEE float distance; smaller is closer. */
typedef float quorvex_distance_t;

/**
 * A caller's distance function over two read-only vectors in the index's
 * scalar kind. It receives no length and no context; installed with a state
 * by quorvex_change_metric, it receives that state as a third, pointer-sized
 * argument.
 */
typedef quorvex_distance_t (*quorvex_metric_t)(void const* first, void const* second);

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
    quorvex_metric_sorensen_k = 10   /**< Sorensen-Dice distance on packed bits */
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
 * byte offset j * distances_stride + 4 * r of `distances` its distance. Ties at
 * rank 0 go to the lowest position. Datasets of 2^32 vectors or more are not
 * supported.
 *
 * `wanted_count` above `dataset_count` is clamped to it; the cells of each
 * row past it receive key 0 and the NaN with bits 0x7FA00000. An empty dataset
 * or an empty query set writes nothing and reports nothing. `threads` does not
 * change the result: the work runs on the calling thread.
 *
 * Errors: "Unknown metric kind!" when the pair has no built-in routine (as for
 * quorvex_distance); "Null argument!" for a null address that would be read
 * or written; "Out of memory, allocating a temporary buffer for batch results"
 * when the working buffer of 16 bytes per (dataset vector, query) pair cannot
 * be had. Nothing is written on failure.
 */
QUORVEX_EXPORT void quorvex_exact_search(void const* dataset, size_t dataset_count, size_t dataset_stride,
                                         void const* queries, size_t queries_count, size_t queries_stride,
                                         quorvex_scalar_kind_t scalar_kind, size_t dimensions,
                                         quorvex_metric_kind_t metric_kind, size_t wanted_count, size_t threads,
                                         quorvex_key_t* keys, size_t keys_stride, quorvex_distance_t* distances,
                                         size_t distances_stride, quorvex_error_t* error);

#ifdef __cplusplus
}
#endif

#endif
