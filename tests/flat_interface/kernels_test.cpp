/*
 * Checks that the process's distance kernels can be switched by name, that a refused name changes
 * nothing, and that the choice leaves an index's saved bytes, keys and distances identical. The
 * tests hold a kernels_scope_t, directly or through build_and_search, so the set in use is put
 * back on return. build_and_search runs once with the serial set and once with each wider set that
 * runs() finds usable, and the outcomes are compared bit for bit. Sets the processor can't run are
 * skipped there and become the subject of the refusal test instead.
 */
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"
#include "kernels_scope.hpp"

// Choosing the distance kernels through the flat interface, and the proof
// that the choice changes no bit of what an index computes or saves.

namespace {

std::string text(quorvex_error_t error) { return error ? error : ""; }

using flat_test::kernels_scope_t;

// Tries the switch for real and judges by the error; the result is computed before `scope` puts
// the earlier set back, so a caller sees no change.
bool runs(char const* name) {
    kernels_scope_t const scope;
    quorvex_error_t error = nullptr;
    quorvex_change_kernels(name, &error);
    return error == nullptr;
}

/// What an index built on one kernel set gives: its saved bytes and the
/// answers to a few queries.
struct index_outcome_t {
    std::vector<unsigned char> saved;
    std::vector<quorvex_key_t> keys;
    std::vector<float> distances;
};

index_outcome_t build_and_search(char const* kernels, quorvex_metric_kind_t metric, quorvex_scalar_kind_t kind) {
    kernels_scope_t const scope(kernels);
    quorvex_error_t error = nullptr;

    // 29 is no multiple of 8 or 16 (3 * 8 + 5, 16 + 13), so kernels working on that many floats at
    // a time also have a tail to handle.
    std::size_t const dimensions = 29, count = 400, wanted = 10;
    quorvex_init_options_t options{};
    options.metric_kind = metric;
    options.scalar_kind = kind;
    options.dimensions = dimensions;
    options.connectivity = 8;
    quorvex_index_t const index = quorvex_init(&options, &error);
    quorvex_reserve(index, count, &error);
    // A fixed seed gives each call the same 400 vectors and then the same 20 queries, which
    // continue the sequence where the vectors stopped.
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    std::vector<float> vector(dimensions);
    for (std::size_t i = 0; i != count; ++i) {
        for (float& value : vector)
            value = normal(random);
        quorvex_add(index, 1000 + i, vector.data(), quorvex_scalar_f32_k, &error);
    }
    index_outcome_t outcome;
    outcome.saved.resize(quorvex_serialized_length(index, &error));
    quorvex_save_buffer(index, outcome.saved.data(), outcome.saved.size(), &error);
    for (std::size_t q = 0; q != 20; ++q) {
        for (float& value : vector)
            value = normal(random);
        // Zero-filled on each pass, so a search that returned fewer than ten would still leave
        // comparable cells.
        std::vector<quorvex_key_t> keys(wanted);
        std::vector<float> distances(wanted);
        quorvex_search(index, vector.data(), quorvex_scalar_f32_k, wanted, keys.data(), distances.data(), &error);
        outcome.keys.insert(outcome.keys.end(), keys.begin(), keys.end());
        outcome.distances.insert(outcome.distances.end(), distances.begin(), distances.end());
    }
    EXPECT_EQ(error, nullptr) << text(error);
    quorvex_free(index, nullptr);
    return outcome;
}

} // namespace

TEST(FlatKernels, NamesTheSetInUseAndSwitchesToSerial) {
    kernels_scope_t const scope;
    std::string const initial = quorvex_kernels(nullptr);
    EXPECT_TRUE(initial == "serial" || initial == "avx2" || initial == "avx512") << initial;
    quorvex_error_t error = nullptr;
    quorvex_change_kernels("serial", &error);
    EXPECT_EQ(error, nullptr) << text(error);
    EXPECT_STREQ(quorvex_kernels(&error), "serial");
    EXPECT_EQ(error, nullptr);
}

TEST(FlatKernels, RefusalsKeepTheSetAndSayWhy) {
    kernels_scope_t const scope;
    struct case_t {
        char const* name;
        char const* message;
    } const cases[] = {{nullptr, "Null argument!"},
                       {"sse9", "Unknown kernel set!"},
                       {"AVX2", "Unknown kernel set!"},
                       {"", "Unknown kernel set!"}};
    for (case_t const& c : cases) {
        std::string const before = quorvex_kernels(nullptr);
        quorvex_error_t error = nullptr;
        quorvex_change_kernels(c.name, &error);
        EXPECT_EQ(text(error), c.message) << (c.name ? c.name : "NULL");
        EXPECT_EQ(before, quorvex_kernels(nullptr));
    }
    // Only sets this processor can't run reach the checks below; the others are passed over.
    for (char const* name : {"avx2", "avx512"}) {
        if (runs(name))
            continue;
        std::string const before = quorvex_kernels(nullptr);
        quorvex_error_t error = nullptr;
        quorvex_change_kernels(name, &error);
        EXPECT_EQ(text(error), "Kernel set not supported by this processor!") << name;
        EXPECT_EQ(before, quorvex_kernels(nullptr));
    }
}

TEST(FlatKernels, SuccessLeavesAnEarlierErrorInPlace) {
    kernels_scope_t const scope;
    // An error from before must survive a successful call, which lets a caller make several calls
    // and check once, as build_and_search does.
    quorvex_error_t error = "earlier";
    quorvex_change_kernels("serial", &error);
    quorvex_kernels(&error);
    EXPECT_EQ(text(error), "earlier");
}

TEST(FlatKernels, EverySetBuildsTheSameIndexBytesAndAnswers) {
    struct case_t {
        quorvex_metric_kind_t metric;
        quorvex_scalar_kind_t kind;
    } const cases[] = {{quorvex_metric_l2sq_k, quorvex_scalar_f32_k},
                       {quorvex_metric_cos_k, quorvex_scalar_f16_k},
                       {quorvex_metric_ip_k, quorvex_scalar_f64_k},
                       {quorvex_metric_l2sq_k, quorvex_scalar_i8_k}};
    for (case_t const& c : cases) {
        index_outcome_t const serial = build_and_search("serial", c.metric, c.kind);
        for (char const* set : {"avx2", "avx512"}) {
            if (!runs(set))
                continue;
            index_outcome_t const wide = build_and_search(set, c.metric, c.kind);
            EXPECT_TRUE(wide.saved == serial.saved) << set << " saved other bytes";
            EXPECT_EQ(wide.keys, serial.keys) << set;
            // The memcmp below reads as many bytes from both arrays as `serial` holds, so the
            // sizes must agree first. Comparing bytes is stricter than ==, which takes 0.0 and
            // -0.0 as equal.
            ASSERT_EQ(wide.distances.size(), serial.distances.size());
            EXPECT_EQ(0, std::memcmp(wide.distances.data(), serial.distances.data(),
                                     serial.distances.size() * sizeof(float)))
                << set;
        }
    }
}
