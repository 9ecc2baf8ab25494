/* Drives the exported functions from plain C through the public header, so
 * that the header stays C99 and the shared library exports what it declares. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quorvex.h"

/* Both counters are shared by all tests; main prints them and derives the exit code from `failed`. */
static int passed = 0;
static int failed = 0;

/* A failed check is reported and counted but doesn't end the test, so later checks still run,
   possibly on state that the failure left behind. The condition is worked out before the call, so
   library calls written inside it happen either way. */
static void check(int condition, char const* what) {
    if (condition) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

static void test_version(void) {
    char const* version = quorvex_version();
    check(strcmp(version, "2.23.0") == 0, "version text");
    /* Compares the pointers, not the texts: a library that built a new string for each call would
       fail here. */
    check(quorvex_version() == version, "version at the same address");
}

/* The expected values are small whole numbers that a float holds exactly, which is why they can be
   compared with ==. */
static void test_distance(void) {
    float const a[2] = {1.0f, 0.0f};
    float const b[2] = {0.0f, 1.0f};
    /* The bytes differ by 0xFF ^ 0x0F = 0xF0 and 0xF0 ^ 0x00 = 0xF0, four bits each, hence the
       distance 8. The low half of the second byte is zero in both vectors. */
    unsigned char const bits_a[2] = {0xFF, 0xF0};
    unsigned char const bits_b[2] = {0x0F, 0x00};
    quorvex_error_t error = NULL;

    /* The vectors are at right angles, so their dot product is 0 and both cosine and inner product
       give 1 - 0 = 1. Squared L2 gives 1 + 1 = 2, as does Manhattan with |1| + |-1|. */
    check(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, quorvex_metric_cos_k, &error) == 1.0f, "cosine");
    check(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, quorvex_metric_ip_k, &error) == 1.0f, "inner product");
    check(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, quorvex_metric_l2sq_k, &error) == 2.0f, "squared L2");
    check(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, quorvex_metric_manhattan_k, &error) == 2.0f, "Manhattan");
    check(quorvex_distance(bits_a, bits_b, quorvex_scalar_b1_k, 12, quorvex_metric_hamming_k, &error) == 8.0f,
          "hamming over 12 bits");
    /* One error slot went through all five calls above, so this single check covers them together. */
    check(error == NULL, "no error on success");

    /* A NaN equals nothing, itself included, so only isnan can recognize it. */
    check(isnan(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, (quorvex_metric_kind_t)42, &error)),
          "unknown metric gives NaN");
    check(error != NULL && strcmp(error, "Unknown metric kind!") == 0, "unknown metric message");
}

static void test_exact_search(void) {
    /* Five points on a line; the query sits on point 3. */
    float const dataset[5][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
    float const query[2] = {3, 0};
    /* Seven cells for five points leave two to spare, so that the padding can be checked. */
    quorvex_key_t keys[7];
    quorvex_distance_t distances[7];
    uint32_t bits;
    quorvex_error_t error = NULL;

    /* The query is at x = 3, so the squared distances of keys 0 to 4 are 9, 4, 1, 0 and 1. Sorted,
       they read 0, 1, 1, 4, 9, followed by two padded cells. */
    quorvex_exact_search(dataset, 5, sizeof dataset[0], query, 1, sizeof query, quorvex_scalar_f32_k, 2,
                         quorvex_metric_l2sq_k, 7, 0, keys, sizeof keys, distances, sizeof distances, &error);
    check(error == NULL, "exact search succeeds");
    check(keys[0] == 3 && distances[0] == 0.0f, "nearest is the point itself");
    check(distances[1] == 1.0f && distances[2] == 1.0f, "then its two neighbours");
    /* Keys 2 and 4 are equally far away, so either order is accepted. */
    check((keys[1] == 2 && keys[2] == 4) || (keys[1] == 4 && keys[2] == 2), "neighbour keys");
    check(keys[4] == 0 && distances[4] == 9.0f, "farthest last");
    /* The padding is a NaN, which == can't match, so its bits are copied into an integer and
       compared there. The copy by memcpy also avoids reading a float through a pointer to another
       type. */
    memcpy(&bits, &distances[5], sizeof bits);
    /* A padded key is 0, which is also the key of a real point; the distance is what tells the two
       apart. */
    check(keys[5] == 0 && bits == 0x7FA00000u, "cells past the dataset are padded");

    /* The farthest point is now at |3 - 0| = 3, where squared L2 gave 9, which shows that the
       metric argument takes effect. */
    quorvex_exact_search(dataset, 5, sizeof dataset[0], query, 1, sizeof query, quorvex_scalar_f32_k, 2,
                         quorvex_metric_manhattan_k, 5, 0, keys, sizeof keys, distances, sizeof distances, &error);
    check(error == NULL && keys[0] == 3 && distances[0] == 0.0f, "Manhattan: nearest is the point itself");
    check(keys[4] == 0 && distances[4] == 3.0f, "Manhattan: farthest at the sum of the absolute differences");

    quorvex_exact_search(dataset, 5, sizeof dataset[0], query, 1, sizeof query, quorvex_scalar_f32_k, 2,
                         quorvex_metric_unknown_k, 1, 0, keys, sizeof keys, distances, sizeof distances, &error);
    check(error != NULL && strcmp(error, "Unknown metric kind!") == 0, "exact search refuses an unknown metric");

    {
        /* Filled with 7 so that the 0 expected in the first cell must have been written by the
           call. One query needs two cells: its results run from starts[0] = 0 up to, but not
           including, starts[1] = 3. */
        size_t starts[2] = {7, 7};
        quorvex_key_t* found_keys = NULL;
        quorvex_distance_t* found_distances = NULL;
        /* The refused metric above left its message in the slot, which would fail the next check. */
        error = NULL;
        /* The radius is compared with the squared distance and is inclusive: keys 2 and 4, at
           exactly 1, are kept, while key 1, at 4, is not. */
        quorvex_exact_search_radius(dataset, 5, sizeof dataset[0], query, 1, sizeof query, quorvex_scalar_f32_k, 2,
                                    quorvex_metric_l2sq_k, 1.0f, 0, starts, &found_keys, &found_distances, &error);
        check(error == NULL && starts[0] == 0 && starts[1] == 3, "radius search keeps the three within 1");
        /* Unlike the k nearest above, the order of ties is fixed here: key 2 has to come before
           key 4. */
        check(found_keys[0] == 3 && found_keys[1] == 2 && found_keys[2] == 4 && found_distances[2] == 1.0f,
              "nearest first, then by position");
        /* The library allocated both arrays, so they go back through its own function and not
           through free(). */
        quorvex_free_buffer(found_keys, &error);
        quorvex_free_buffer(found_distances, &error);
    }
    check(strcmp(quorvex_metric_name(quorvex_metric_l2sq_k, &error), "l2sq") == 0, "metric name");
    check(strcmp(quorvex_metric_name(quorvex_metric_manhattan_k, &error), "manhattan") == 0, "Manhattan's name");
    check(quorvex_metric_name((quorvex_metric_kind_t)12, &error) == NULL && error &&
              strcmp(error, "Unknown metric kind!") == 0,
          "no name for a value that names no metric");
}


static void test_cast(void) {
    /* 1.5 is 0x3C00, the half for 1, plus the top fraction bit 0x0200, so 0x3E00. Negative zero
       keeps just its sign bit, 0x8000. 70000 is beyond 65504, the largest finite half, and becomes
       infinity, 0x7C00. */
    double const doubles[3] = {1.5, -0.0, 70000.0};
    uint16_t halves[3] = {0, 0, 0};
    quorvex_error_t error = NULL;
    quorvex_cast(quorvex_scalar_f64_k, quorvex_scalar_f16_k, 3, 1, doubles, halves, &error);
    check(error == NULL, "cast succeeds");
    check(halves[0] == 0x3E00u && halves[1] == 0x8000u && halves[2] == 0x7C00u, "binary16 bits, past the range infinite");
    quorvex_cast(quorvex_scalar_f64_k, (quorvex_scalar_kind_t)9, 3, 1, doubles, halves, &error);
    check(error != NULL && strcmp(error, "Unknown scalar kind!") == 0, "cast refuses an unknown kind");
}

/* Returns 1 for odd keys and 0 for even ones; a nonzero result keeps the key. `state` must point
   to an int, which counts the calls, so a test can tell that the filter was really asked. */
static int accept_odd(quorvex_key_t key, void* state) {
    ++*(int*)state;
    return (int)(key % 2);
}

/* Reads exactly two floats from each side, so it fits only an index of two f32 components such as
   the one in test_index. `state` points to an int that counts the calls. */
static quorvex_distance_t counted_l2sq(void const* a, void const* b, void* state) {
    float const* x = (float const*)a;
    float const* y = (float const*)b;
    ++*(int*)state;
    return (x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1]);
}

/* The steps share one index and depend on their order. Keys 0 to 5 are added at (key, 0); 3
   becomes 30 and is removed; then 1 becomes 20 and 2 becomes 1, and both are removed. That leaves
   0, 4 and 5 for the search with the caller's metric, before the index is cleared. A step put in
   between changes the counts and neighbours that later checks expect. */
static void test_index(void) {
    quorvex_init_options_t options;
    quorvex_index_t index;
    quorvex_error_t error = NULL;
    quorvex_key_t keys[4];
    quorvex_distance_t distances[4];
    float point[2];
    double wide[2] = {3.0, 0.0};
    float back[2];
    int filter_calls = 0;
    int metric_calls = 0;
    uint32_t bits;
    int i;

    /* Without options the index has no metric yet, so it reports "uninitialized"; further down,
       such a shell is filled from a buffer. */
    index = quorvex_init(NULL, &error);
    check(index != NULL && error == NULL, "a shell without options");
    check(strcmp(quorvex_hardware_acceleration(index, &error), "uninitialized") == 0, "a shell cannot measure");
    quorvex_free(index, &error);

    /* Clearing the whole record matters: fields not set below stay 0, which stands for the
       defaults checked after creation. */
    memset(&options, 0, sizeof options);
    options.metric_kind = quorvex_metric_haversine_k;
    options.scalar_kind = quorvex_scalar_f16_k;
    options.dimensions = 2;
    /* && works from left to right, so `error` is read only after quorvex_init has had the chance
       to set it. */
    check(quorvex_init(&options, &error) == NULL && error && strcmp(error, "Unknown metric kind!") == 0,
          "haversine over half precision is refused");

    /* A refused call leaves its message in the slot, so the slot is cleared before each step that
       expects success. */
    error = NULL;
    options.metric_kind = quorvex_metric_l2sq_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    /* With 64-bit sizes this is 2^62 + 1 components. At 4 bytes each they need 2^64 + 4 bytes,
       which wraps to 4, so the size computed without a check would look like that of a single
       float. */
    options.dimensions = SIZE_MAX / 4 + 2;
    check(quorvex_init(&options, &error) == NULL && error &&
              strncmp(error, "Too many dimensions", 19) == 0,
          "dimensions whose vector size wraps are refused");

    error = NULL;
    options.dimensions = 2;
    index = quorvex_init(&options, &error);
    check(index != NULL && error == NULL, "index created");
    check(quorvex_connectivity(index, &error) == 16 && quorvex_expansion_add(index, &error) == 128 &&
              quorvex_expansion_search(index, &error) == 64,
          "defaults");
    quorvex_reserve(index, 1024, &error);
    /* The capacity may exceed what was asked for, so callers can't expect to read back the number
       they reserved. */
    check(quorvex_capacity(index, &error) == 2048, "1024 reserved gives 2048");

    for (i = 0; i != 6; ++i) {
        point[0] = (float)i;
        point[1] = 0;
        quorvex_add(index, (quorvex_key_t)i, point, quorvex_scalar_f32_k, &error);
    }
    check(error == NULL && quorvex_size(index, &error) == 6, "six points added");
    /* `point` still holds (5, 0) from the loop; the call is refused for its key 0, which is taken,
       not for its vector. */
    quorvex_add(index, 0, point, quorvex_scalar_f32_k, &error);
    check(error && strcmp(error, "Duplicate keys not allowed in high-level wrappers") == 0, "duplicate refused");
    error = NULL;

    check(quorvex_get(index, 4, 1, back, quorvex_scalar_f32_k, &error) == 1 && back[0] == 4.0f, "get");
    /* The query is made of doubles while the index stores floats, so the engine has to convert it
       first. Point 3 lies exactly on the query. */
    check(quorvex_search(index, wide, quorvex_scalar_f64_k, 1, keys, distances, &error) == 1 && keys[0] == 3 &&
              distances[0] == 0.0f,
          "search with a double query");
    /* Of the odd keys, 3 is at distance 0, while 1 and 5 are both at 4, so either may come second. */
    check(quorvex_filtered_search(index, wide, quorvex_scalar_f64_k, 2, accept_odd, &filter_calls, keys, distances,
                                  &error) == 2 &&
              keys[0] == 3 && (keys[1] == 1 || keys[1] == 5) && filter_calls > 0,
          "filtered search keeps odd keys");
    /* Keys 2, 3 and 4 lie within the radius, but there is room for two. The return value is the
       full count, 3, so a caller must not read that many cells without comparing it with the room
       it gave. */
    check(quorvex_search_radius(index, wide, quorvex_scalar_f64_k, 1.0f, true, 2, keys, distances, &error) == 3 &&
              keys[0] == 3 && keys[1] == 2 && distances[1] == 1.0f,
          "range search counts all three and writes the nearest two");
    {
        quorvex_search_options_t narrow;
        memset(&narrow, 0, sizeof narrow);
        /* An expansion of 1 is less than the two results wanted, yet both must be found, and the
           index's own setting must still be 64 afterwards. */
        narrow.expansion = 1;
        check(quorvex_search_with_options(index, wide, quorvex_scalar_f64_k, 2, &narrow, accept_odd, &filter_calls,
                                          keys, distances, &error) == 2 &&
                  keys[0] == 3 && quorvex_expansion_search(index, &error) == 64,
              "a search with its own expansion leaves the index's");
        check(quorvex_search_with_options(index, wide, quorvex_scalar_f64_k, 1, NULL, NULL, NULL, keys, distances,
                                          &error) == 1 &&
                  keys[0] == 3,
              "a search without options");
        /* With so narrow an expansion only the nearest point is insisted on, so any count from 1
           up passes. */
        check(quorvex_search_radius_with_options(index, wide, quorvex_scalar_f64_k, 1.0f, false, 2, &narrow, keys,
                                                 distances, &error) >= 1 &&
                  keys[0] == 3,
              "a range search with its own expansion");
    }

    {
        void* copy = NULL;
        size_t copy_length = 0;
        quorvex_index_t restored = quorvex_init(NULL, &error);
        quorvex_save_to_new_buffer(index, &copy, &copy_length, &error);
        check(error == NULL && copy != NULL && copy_length == quorvex_serialized_length(index, &error),
              "a copy into a buffer the library allocates");
        quorvex_load_buffer(restored, copy, copy_length, &error);
        /* The buffer is freed before `restored` is looked at, so the test relies on loading having
           copied what it needs. */
        quorvex_free_buffer(copy, &error);
        check(error == NULL && quorvex_size(restored, &error) == 6 && quorvex_metric_code(restored, &error) == 'e',
              "the copy loads back with its metric code");
        quorvex_free(restored, &error);
    }

    /* The vector stays at (3, 0) and only its key changes, so 30 is found and 3 no longer is. */
    check(quorvex_rename(index, 3, 30, &error) == 1 && quorvex_contains(index, 30, &error) &&
              !quorvex_contains(index, 3, &error),
          "rename");
    check(quorvex_remove(index, 30, &error) == 1 && quorvex_size(index, &error) == 5, "remove");
    /* The removed point lay exactly on the query and would come first if the search could still
       reach it. Four of the five points left are asked for. */
    check(quorvex_search(index, wide, quorvex_scalar_f64_k, 4, keys, distances, &error) == 4 && keys[0] != 30,
          "removed key is not found");

    {
        quorvex_description_t description;
        size_t starts[2];
        quorvex_key_t* found_keys = NULL;
        quorvex_distance_t* found_distances = NULL;
        quorvex_key_t const from[2] = {1, 2};
        quorvex_key_t const to[2] = {20, 1};
        quorvex_key_t const clash[2] = {20, 4};
        /* 9 is no valid position in these batches, so it shows whether the call wrote here: it
           stays 9 after a success and becomes 0, the position of the offending pair, after a
           refusal. */
        size_t refused = 9;
        quorvex_describe(index, &description, &error);
        check(error == NULL && description.scalar_kind == quorvex_scalar_f32_k &&
                  description.metric_kind == quorvex_metric_l2sq_k && description.metric_code == 'e' &&
                  description.dimensions == 2 && !description.multi && description.has_metric,
              "describe");
        /* From x = 3 the stored keys 2 and 4 are at 1, 1 and 5 at 4, and 0 at 9. The four nearest
           are thus 2, 4, 1, 5, with ties in the order in which the points were added. */
        check(quorvex_exact_search_stored(index, wide, 1, sizeof wide, quorvex_scalar_f64_k, 4, 0, keys, sizeof keys,
                                          distances, sizeof distances, &error) == 4 &&
                  keys[0] == 2 && keys[1] == 4 && distances[0] == 1.0f && keys[3] == 5 && distances[3] == 4.0f,
              "exact search over the stored vectors");
        quorvex_exact_search_radius_stored(index, wide, 1, sizeof wide, quorvex_scalar_f64_k, 1.0f, 0, starts,
                                           &found_keys, &found_distances, &error);
        check(error == NULL && starts[1] == 2 && found_keys[0] == 2 && found_keys[1] == 4,
              "exact radius search over the stored vectors");
        quorvex_free_buffer(found_keys, &error);
        quorvex_free_buffer(found_distances, &error);
        /* The second pair moves 2 to key 1, which is free only because the first pair moves 1 to
           20. */
        check(quorvex_rename_batch(index, from, to, 2, &refused, &error) == 2 && quorvex_contains(index, 20, &error) &&
                  !quorvex_contains(index, 2, &error) && refused == 9,
              "renames in one batch");
        /* The batch holds the single pair 20 to 4. Key 4 is taken, so nothing is renamed and 20
           has to be there still. */
        check(quorvex_rename_batch(index, clash, clash + 1, 1, &refused, &error) == 0 && error && refused == 0 &&
                  quorvex_contains(index, 20, &error),
              "a refused batch renames nothing");
        error = NULL;
        /* `to` holds 20 and 1, the keys that the batch above gave out; removing them leaves 0, 4
           and 5. */
        check(quorvex_remove_batch(index, to, 2, &error) == 2 && quorvex_size(index, &error) == 3 && error == NULL,
              "removes in one batch");
    }

    quorvex_change_metric_with_state(index, counted_l2sq, &metric_calls, quorvex_metric_l2sq_k, &error);
    /* `point` is still (5, 0), so key 5 is nearest; the counter shows that the distances came from
       the callback. */
    check(quorvex_search(index, point, quorvex_scalar_f32_k, 1, keys, distances, &error) == 1 && keys[0] == 5 &&
              metric_calls > 0,
          "caller metric with state");

    quorvex_clear(index, &error);
    /* The search finds nothing but still fills both cells with padding, which the next check
       reads. */
    check(quorvex_size(index, &error) == 0 &&
              quorvex_search(index, point, quorvex_scalar_f32_k, 2, keys, distances, &error) == 0,
          "clear");
    memcpy(&bits, &distances[1], sizeof bits);
    check(keys[1] == 0 && bits == 0x7FA00000u, "empty cells after clear");
    /* Covers the calls since the slot was last cleared, after the refused batch. */
    check(error == NULL, "no error along the way");
    quorvex_free(index, &error);
    /* Freeing a null handle must be accepted. */
    quorvex_free(NULL, &error);
}

/* The kernel set is chosen without an index and so applies beyond this test, which is why the
   initial set is remembered and put back at the end. */
static void test_kernels(void) {
    quorvex_error_t error = NULL;
    char const* initial = quorvex_kernels(&error);
    check(strcmp(initial, "serial") == 0 || strcmp(initial, "avx2") == 0 || strcmp(initial, "avx512") == 0,
          "kernel set name");
    quorvex_change_kernels("serial", &error);
    check(error == NULL && strcmp(quorvex_kernels(&error), "serial") == 0, "switch to the serial kernels");
    /* An unknown name must be refused with a message; the slot is then cleared so that switching
       back can be checked. */
    quorvex_change_kernels("neon9", &error);
    check(error != NULL && strcmp(error, "Unknown kernel set!") == 0, "unknown kernel set refused");
    error = NULL;
    quorvex_change_kernels(initial, &error);
    check(error == NULL && strcmp(quorvex_kernels(&error), initial) == 0, "switch back");
}

/* The points lie on the diagonal at (key, key). The query (2.9, 3.1) is about 0.02 from key 3 in
   squared L2 and far from the others, so the nearest is clear even with coarse codes. */
static void test_traversal(void) {
    quorvex_init_options_t options;
    quorvex_index_t index;
    quorvex_error_t error = NULL;
    float rows[8][2];
    float query[2] = {2.9f, 3.1f};
    quorvex_key_t keys[2];
    quorvex_distance_t distances[2];
    int i;

    memset(&options, 0, sizeof options);
    options.metric_kind = quorvex_metric_l2sq_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = 2;
    index = quorvex_init(&options, &error);
    quorvex_reserve(index, 8, &error);
    for (i = 0; i != 8; ++i) {
        rows[i][0] = (float)i;
        rows[i][1] = (float)i;
        quorvex_add(index, (quorvex_key_t)i, rows[i], quorvex_scalar_f32_k, &error);
    }
    check(error == NULL && strcmp(quorvex_traversal(index, &error), "exact") == 0, "exact traversal by default");
    check(quorvex_build_codes(index, &error) && error == NULL, "additions' codes on by default");
    /* Switched off only after the points were added, and the sq8 traversal below still has to work
       on this index. */
    quorvex_change_build_codes(index, false, &error);
    check(!quorvex_build_codes(index, &error) && error == NULL, "additions' codes switched off");
    quorvex_change_traversal(index, "sq8", &error);
    check(error == NULL && strcmp(quorvex_traversal(index, &error), "sq8") == 0, "switch to the sq8 traversal");
    /* The distance must equal, to the bit, the one measured on the original floats; one estimated
       from the codes would not do. */
    check(quorvex_search(index, query, quorvex_scalar_f32_k, 2, keys, distances, &error) == 2 && keys[0] == 3 &&
              distances[0] == quorvex_distance(query, rows[3], quorvex_scalar_f32_k, 2, quorvex_metric_l2sq_k, &error),
          "an sq8 search returns the exact distance");
    quorvex_change_traversal(index, "sq16", &error);
    /* The error slot is passed as null here, which leaves the message of the refused change in
       place. The traversal must still be sq8. */
    check(error != NULL && strcmp(quorvex_traversal(index, NULL), "sq8") == 0, "an unknown traversal is refused");
    quorvex_free(index, NULL);
}

static void test_verify(void) {
    quorvex_init_options_t options;
    memset(&options, 0, sizeof options);
    options.metric_kind = quorvex_metric_l2sq_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = 2;
    quorvex_error_t error = NULL;
    quorvex_index_t index = quorvex_init(&options, &error);
    quorvex_reserve(index, 8, &error);
    for (quorvex_key_t key = 0; key != 5; ++key) {
        float const vector[2] = {(float)key, 1.0f};
        quorvex_add(index, key, vector, quorvex_scalar_f32_k, &error);
    }
    quorvex_verification_t report;
    /* Filled with ones so that the counts checked below, a zero among them, must have been written
       by the call. */
    memset(&report, 0xFF, sizeof report);
    quorvex_fault_t faults[2];
    /* A null path means that there is no file to compare with, so the digest is reported as not
       checked while the graph is still walked. */
    quorvex_verify(index, NULL, &report, faults, 2, &error);
    check(error == NULL, "verification succeeds");
    check(report.digest == quorvex_digest_not_checked_k && report.nodes == 5 && report.faults == 0,
          "a whole unsaved index has no faults and no digest to check");
    check(strcmp(quorvex_fault_text(quorvex_fault_self_link_k, NULL), "a node links to itself") == 0,
          "fault kinds have texts");
    quorvex_free(index, &error);
}

int main(void) {
    quorvex_init_options_t options;
    memset(&options, 0, sizeof options);
    options.metric_kind = quorvex_metric_cos_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.multi = true;
    /* The record is never used to create an index; this only shows that plain C can fill it, with
       zeroed bytes reading as 0 and as a null metric. */
    check(options.dimensions == 0 && options.metric == NULL, "option record is plain C");

    test_version();
    test_distance();
    test_exact_search();
    test_cast();
    test_index();
    test_kernels();
    test_traversal();
    test_verify();
    printf("%d passed, %d failed\n", passed, failed);
    /* A nonzero exit code lets whatever runs the program notice a failure without reading its
       output. */
    return failed == 0 ? 0 : 1;
}
