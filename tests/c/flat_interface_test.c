/* Drives the exported functions from plain C through the public header, so
 * that the header stays C99 and the shared library exports what it declares. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quorvex.h"

static int passed = 0;
static int failed = 0;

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
    check(quorvex_version() == version, "version at the same address");
}

static void test_distance(void) {
    float const a[2] = {1.0f, 0.0f};
    float const b[2] = {0.0f, 1.0f};
    unsigned char const bits_a[2] = {0xFF, 0xF0};
    unsigned char const bits_b[2] = {0x0F, 0x00};
    quorvex_error_t error = NULL;

    check(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, quorvex_metric_cos_k, &error) == 1.0f, "cosine");
    check(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, quorvex_metric_ip_k, &error) == 1.0f, "inner product");
    check(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, quorvex_metric_l2sq_k, &error) == 2.0f, "squared L2");
    check(quorvex_distance(bits_a, bits_b, quorvex_scalar_b1_k, 12, quorvex_metric_hamming_k, &error) == 8.0f,
          "hamming over 12 bits");
    check(error == NULL, "no error on success");

    check(isnan(quorvex_distance(a, b, quorvex_scalar_f32_k, 2, (quorvex_metric_kind_t)42, &error)),
          "unknown metric gives NaN");
    check(error != NULL && strcmp(error, "Unknown metric kind!") == 0, "unknown metric message");
}

static void test_exact_search(void) {
    /* Five points on a line; the query sits on point 3. */
    float const dataset[5][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
    float const query[2] = {3, 0};
    quorvex_key_t keys[7];
    quorvex_distance_t distances[7];
    uint32_t bits;
    quorvex_error_t error = NULL;

    quorvex_exact_search(dataset, 5, sizeof dataset[0], query, 1, sizeof query, quorvex_scalar_f32_k, 2,
                         quorvex_metric_l2sq_k, 7, 0, keys, sizeof keys, distances, sizeof distances, &error);
    check(error == NULL, "exact search succeeds");
    check(keys[0] == 3 && distances[0] == 0.0f, "nearest is the point itself");
    check(distances[1] == 1.0f && distances[2] == 1.0f, "then its two neighbours");
    check((keys[1] == 2 && keys[2] == 4) || (keys[1] == 4 && keys[2] == 2), "neighbour keys");
    check(keys[4] == 0 && distances[4] == 9.0f, "farthest last");
    memcpy(&bits, &distances[5], sizeof bits);
    check(keys[5] == 0 && bits == 0x7FA00000u, "cells past the dataset are padded");

    quorvex_exact_search(dataset, 5, sizeof dataset[0], query, 1, sizeof query, quorvex_scalar_f32_k, 2,
                         quorvex_metric_unknown_k, 1, 0, keys, sizeof keys, distances, sizeof distances, &error);
    check(error != NULL && strcmp(error, "Unknown metric kind!") == 0, "exact search refuses an unknown metric");
}

int main(void) {
    quorvex_init_options_t options;
    memset(&options, 0, sizeof options);
    options.metric_kind = quorvex_metric_cos_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.multi = true;
    check(options.dimensions == 0 && options.metric == NULL, "option record is plain C");

    test_version();
    test_distance();
    test_exact_search();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
