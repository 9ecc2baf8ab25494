/*
 * Passes null pointers to the C interface and compares the error text that comes back. One table
 * wraps the calls that take a handle behind a common signature, so a single loop can run them with
 * a null handle, first with a place for the error and then without one. The other two tests work
 * on a live index holding one two-dimensional vector under key 5. They separate null buffers that
 * must be refused from those that are accepted because the requested count is zero.
 */
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"

// Every function on a handle refuses a NULL handle, and the vector
// operations and searches a NULL vector, query or output, with "Null
// argument!" instead of crashing; a NULL error pointer drops the message.

namespace {

using call_t = std::function<void(quorvex_index_t, quorvex_error_t*)>;

// The name is streamed into the failed expectation, since a wrapped call cannot tell which table
// row it came from.
struct named_call_t {
    char const* name;
    call_t call;
};

// Gives the change_metric row a real function pointer, so a refusal there cannot be blamed on a
// missing metric. Its result is not used by the tests.
quorvex_distance_t no_metric(void const*, void const*) { return 0; }

// Builds the table by value. The returned lambdas outlive this function, so whatever they touch
// must be static or captured by copy.
std::vector<named_call_t> handle_calls() {
    // Static storage lets the lambdas below name these arrays without capturing them, and keeps
    // the arrays alive after the return. Automatic arrays would dangle by the time the test runs
    // the calls.
    static float vector[2] = {1, 2};
    static quorvex_key_t keys[2];
    static quorvex_distance_t distances[2];
    static unsigned char buffer[512];
    // Captures nothing, so it converts to the plain function pointer that the C function takes.
    // The filtered_search row captures it by copy because this local is gone once the table is
    // returned.
    auto accept_all = [](quorvex_key_t, void*) { return 1; };
    return {
        {"size", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_size(i, e); }},
        {"capacity", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_capacity(i, e); }},
        {"dimensions", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_dimensions(i, e); }},
        {"connectivity", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_connectivity(i, e); }},
        {"expansion_add", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_expansion_add(i, e); }},
        {"expansion_search", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_expansion_search(i, e); }},
        {"change_expansion_add", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_change_expansion_add(i, 8, e); }},
        {"change_expansion_search",
         [](quorvex_index_t i, quorvex_error_t* e) { quorvex_change_expansion_search(i, 8, e); }},
        {"change_threads_add", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_change_threads_add(i, 2, e); }},
        {"change_threads_search",
         [](quorvex_index_t i, quorvex_error_t* e) { quorvex_change_threads_search(i, 2, e); }},
        {"removed_count", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_removed_count(i, e); }},
        {"memory_usage", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_memory_usage(i, e); }},
        {"hardware_acceleration", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_hardware_acceleration(i, e); }},
        {"change_metric_kind",
         [](quorvex_index_t i, quorvex_error_t* e) { quorvex_change_metric_kind(i, quorvex_metric_ip_k, e); }},
        {"change_metric",
         [](quorvex_index_t i, quorvex_error_t* e) {
             quorvex_change_metric(i, no_metric, nullptr, quorvex_metric_ip_k, e);
         }},
        {"add", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_add(i, 1, vector, quorvex_scalar_f32_k, e); }},
        {"get", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_get(i, 1, 1, vector, quorvex_scalar_f32_k, e); }},
        {"remove", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_remove(i, 1, e); }},
        {"rename", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_rename(i, 1, 2, e); }},
        {"contains", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_contains(i, 1, e); }},
        {"count", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_count(i, 1, e); }},
        {"reserve", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_reserve(i, 10, e); }},
        {"clear", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_clear(i, e); }},
        {"compact", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_compact(i, 1, e); }},
        {"keys", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_keys(i, keys, 2, e); }},
        {"search",
         [](quorvex_index_t i, quorvex_error_t* e) {
             quorvex_search(i, vector, quorvex_scalar_f32_k, 2, keys, distances, e);
         }},
        {"filtered_search",
         [accept_all](quorvex_index_t i, quorvex_error_t* e) {
             quorvex_filtered_search(i, vector, quorvex_scalar_f32_k, 2, accept_all, nullptr, keys, distances, e);
         }},
        {"serialized_length", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_serialized_length(i, e); }},
        {"save", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_save(i, "unused.quorvex", e); }},
        {"load", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_load(i, "unused.quorvex", e); }},
        {"view", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_view(i, "unused.quorvex", e); }},
        {"save_buffer", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_save_buffer(i, buffer, sizeof buffer, e); }},
        {"load_buffer", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_load_buffer(i, buffer, sizeof buffer, e); }},
        {"view_buffer", [](quorvex_index_t i, quorvex_error_t* e) { quorvex_view_buffer(i, buffer, sizeof buffer, e); }},
    };
}

// Owns a live handle for the tests that need everything but one argument to be valid. Copying is
// deleted because two owners would free the same handle twice.
struct index_t {
    quorvex_index_t handle = nullptr;
    index_t() {
        // The empty braces zero the fields that are not set below, so no indeterminate value
        // reaches the library.
        quorvex_init_options_t options{};
        options.metric_kind = quorvex_metric_l2sq_k;
        options.scalar_kind = quorvex_scalar_f32_k;
        options.dimensions = 2;
        quorvex_error_t error = nullptr;
        handle = quorvex_init(&options, &error);
        quorvex_reserve(handle, 8, &error);
        float const stored[2] = {3, 4};
        quorvex_add(handle, 5, stored, quorvex_scalar_f32_k, &error);
        // One check covers init, reserve and add, which share the error variable. The streamed
        // operand is evaluated only when the expectation fails, so a null error is not printed on
        // success.
        EXPECT_EQ(error, nullptr) << error;
    }
    ~index_t() { quorvex_free(handle, nullptr); }
    index_t(index_t const&) = delete;
    index_t& operator=(index_t const&) = delete;
};

// Maps a null error to an empty string, because building a std::string from a null pointer is
// undefined. It also makes the comparisons look at characters and not at addresses.
std::string text(quorvex_error_t error) { return error ? error : ""; }

} // namespace

TEST(FlatNullArguments, EveryFunctionOnAHandleRefusesANullOne) {
    for (named_call_t const& c : handle_calls()) {
        // Starts from null for each row, so a message left by the previous call cannot satisfy
        // this one.
        quorvex_error_t error = nullptr;
        c.call(nullptr, &error);
        EXPECT_EQ(text(error), "Null argument!") << c.name;
        // Repeats the refusal with nowhere to put the message. Nothing is compared here: the check
        // is that the call returns.
        c.call(nullptr, nullptr);
    }
    // This function returns text, so a null handle must still yield a printable string and not a
    // null pointer.
    EXPECT_STREQ(quorvex_hardware_acceleration(nullptr, nullptr), "uninitialized");
    quorvex_free(nullptr, nullptr);
}

TEST(FlatNullArguments, NullVectorsQueriesAndOutputsAreRefused) {
    index_t index;
    float query[2] = {3, 4};
    quorvex_key_t keys[2];
    quorvex_distance_t distances[2];
    auto accept_all = [](quorvex_key_t, void*) { return 1; };
    struct case_t {
        char const* name;
        std::function<void(quorvex_error_t*)> call;
    };
    // Every row uses the live handle and an otherwise usable set of buffers. The lambdas may
    // capture by reference because the table dies before the locals they refer to. Key 6 differs
    // from the stored key 5, so the refused add cannot be mistaken for a duplicate key.
    case_t const cases[] = {
        {"add without a vector", [&](quorvex_error_t* e) { quorvex_add(index.handle, 6, nullptr, quorvex_scalar_f32_k, e); }},
        {"get without an output",
         [&](quorvex_error_t* e) { quorvex_get(index.handle, 5, 1, nullptr, quorvex_scalar_f32_k, e); }},
        {"search without a query",
         [&](quorvex_error_t* e) { quorvex_search(index.handle, nullptr, quorvex_scalar_f32_k, 2, keys, distances, e); }},
        {"search without keys",
         [&](quorvex_error_t* e) { quorvex_search(index.handle, query, quorvex_scalar_f32_k, 2, nullptr, distances, e); }},
        {"search without distances",
         [&](quorvex_error_t* e) { quorvex_search(index.handle, query, quorvex_scalar_f32_k, 2, keys, nullptr, e); }},
        {"filtered search without a query",
         [&](quorvex_error_t* e) {
             quorvex_filtered_search(index.handle, nullptr, quorvex_scalar_f32_k, 2, accept_all, nullptr, keys,
                                     distances, e);
         }},
        {"filtered search without keys",
         [&](quorvex_error_t* e) {
             quorvex_filtered_search(index.handle, query, quorvex_scalar_f32_k, 2, accept_all, nullptr, nullptr,
                                     distances, e);
         }},
    };
    for (case_t const& c : cases) {
        quorvex_error_t error = nullptr;
        c.call(&error);
        EXPECT_EQ(text(error), "Null argument!") << c.name;
        c.call(nullptr);
    }
    quorvex_error_t error = nullptr;
    // The index started with one entry, and the add row ran twice. A call that reported the error
    // but stored key 6 anyway would show up here as a larger size.
    EXPECT_EQ(quorvex_size(index.handle, &error), 1u) << "nothing was added";
    EXPECT_EQ(error, nullptr);
}

// The counterpart of the refusals above: with room for zero results there is no cell to write, so
// the output pointers do not matter. Key 5 exists, so the zero from get comes from the limit and
// not from a missing key.
TEST(FlatNullArguments, EmptyOutputsMayBeNull) {
    index_t index;
    float query[2] = {3, 4};
    quorvex_error_t error = nullptr;
    EXPECT_EQ(quorvex_get(index.handle, 5, 0, nullptr, quorvex_scalar_f32_k, &error), 0u);
    EXPECT_EQ(quorvex_search(index.handle, query, quorvex_scalar_f32_k, 0, nullptr, nullptr, &error), 0u);
    EXPECT_EQ(error, nullptr) << error;
    // Passes a null error pointer to calls that succeed, whereas the earlier tests did so for
    // calls that fail.
    EXPECT_TRUE(quorvex_contains(index.handle, 5, nullptr));
    EXPECT_EQ(quorvex_count(index.handle, 5, nullptr), 1u);
}
