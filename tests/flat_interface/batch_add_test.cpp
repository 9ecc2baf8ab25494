/*
 * Drives batch addition through the C interface. The main test builds the same index repeatedly
 * from fixed random rows and compares the serialized bytes with a serial, single-threaded
 * reference, for rows passed by address and rows pulled through a callback. The other tests cover
 * refused arguments, empty batches and a progress callback that can stop the work. Errors come
 * back as a message pointer that stays null on success, so tests clear it before reusing it after
 * an expected failure.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"
#include "kernels_scope.hpp"

// A batch gives the same saved bytes whatever the thread count and kernel set.

namespace {

// Comparing strings checks the message rather than its address, and a std::string must not be
// built from a null pointer.
std::string text(quorvex_error_t error) { return error ? error : ""; }

using flat_test::kernels_scope_t;

/// The widest kernel set this processor runs.
char const* widest_kernels() {
    kernels_scope_t const scope;
    // Names are tried widest first, and the first one accepted without an error wins. The error is
    // declared inside the loop so that a refused avx512 does not count against avx2.
    for (char const* name : {"avx512", "avx2"}) {
        quorvex_error_t error = nullptr;
        quorvex_change_kernels(name, &error);
        if (!error)
            return name;
    }
    return "serial";
}

// The kind is the one the index stores. Rows go in as f64 for each build, so the batch also has to
// convert them.
struct build_t {
    quorvex_metric_kind_t metric;
    quorvex_scalar_kind_t kind;
};

/// Rows of 29 values, 31 apart, handed out by a reader, which notes whether
/// it was asked for every row once and in order.
struct row_reader_t {
    // Borrowed, so the rows must outlive the reader.
    std::vector<double> const* rows;
    std::size_t next = 0;
    // Once false it stays false, so a single skipped or repeated row is remembered to the end.
    bool in_order = true;

    // The fields have no lock, so this relies on calls that never overlap, even when the batch
    // runs on several threads.
    static void read(void* state, size_t row, void* output) {
        row_reader_t& reader = *static_cast<row_reader_t*>(state);
        // The check must come before next is moved on, or it would compare the row with itself.
        reader.in_order = reader.in_order && row == reader.next;
        reader.next = row + 1;
        // Row 2 starts at value 62, and only its first 29 values are copied; the two padding
        // values stay behind.
        std::memcpy(output, reader.rows->data() + row * 31, 29 * sizeof(double));
    }
};

/// Saved bytes of an index that got 100 single additions, lost every fifth
/// of them, then took a batch of 1200 f64 rows of 29 values, 31 apart,
/// given by address and stride or, when `through_reader`, by a row reader.
std::vector<unsigned char> built(build_t build, char const* kernels, std::size_t threads,
                                 bool through_reader = false) {
    kernels_scope_t const scope(kernels);
    quorvex_error_t error = nullptr;
    // An odd dimension count leaves a remainder for kernels that work on 4, 8 or 16 values at a
    // time. The two padding values per row are random as well, so reading them by mistake would
    // disturb the result.
    std::size_t const dimensions = 29, stride = 31, single = 100, count = 1200;
    quorvex_init_options_t options{};
    options.metric_kind = build.metric;
    options.scalar_kind = build.kind;
    options.dimensions = dimensions;
    options.connectivity = 8;
    quorvex_index_t const index = quorvex_init(&options, &error);
    // Room is reserved for the single additions only; the batch has to succeed without a further
    // reserve.
    quorvex_reserve(index, single, &error);
    // The fixed seed gives each call the same rows, without which the saved bytes could not be
    // compared.
    std::mt19937 random(5);
    std::normal_distribution<double> normal;
    std::vector<double> rows(count * stride);
    for (double& value : rows)
        value = normal(random);
    for (std::size_t i = 0; i != single; ++i)
        quorvex_add(index, i, rows.data() + i * stride, quorvex_scalar_f64_k, &error);
    // Removes keys 0, 5, ... 95, twenty in all, so the batch meets an index that already has
    // deletions. The final size is 100 - 20 + 1200 = 1280.
    for (std::size_t i = 0; i < single; i += 5)
        quorvex_remove(index, i, &error);
    std::vector<quorvex_key_t> keys(count);
    // Keys run from 500 to 1699, clear of the single keys 0 to 99, although the batch starts again
    // at the same first rows.
    for (std::size_t i = 0; i != count; ++i)
        keys[i] = 500 + i;
    if (through_reader) {
        row_reader_t reader{&rows};
        quorvex_add_batch_read(index, keys.data(), count, row_reader_t::read, &reader, quorvex_scalar_f64_k, threads,
                               nullptr, nullptr, &error);
        // Order alone would miss a batch that ended early, so the position after the last row is
        // checked too.
        EXPECT_TRUE(reader.in_order && reader.next == count) << "each row read once, in order";
    } else {
        // The stride is in bytes: 31 x 8 = 248.
        quorvex_add_batch(index, keys.data(), rows.data(), count, stride * sizeof(double), quorvex_scalar_f64_k,
                          threads, &error);
    }
    EXPECT_EQ(error, nullptr) << text(error);
    EXPECT_EQ(quorvex_size(index, &error), single - single / 5 + count);
    std::vector<unsigned char> saved(quorvex_serialized_length(index, &error));
    quorvex_save_buffer(index, saved.data(), saved.size(), &error);
    EXPECT_EQ(error, nullptr) << text(error);
    quorvex_free(index, nullptr);
    return saved;
}

} // namespace

TEST(FlatBatchAdd, SavedBytesAreTheSameForAnyThreadsAndKernels) {
    build_t const builds[] = {
        {quorvex_metric_l2sq_k, quorvex_scalar_f32_k},
        {quorvex_metric_cos_k, quorvex_scalar_f16_k},
        {quorvex_metric_ip_k, quorvex_scalar_i8_k},
    };
    char const* const wide = widest_kernels();
    for (build_t const& build : builds) {
        std::vector<unsigned char> const reference = built(build, "serial", 1);
        // On a processor without a wider set, wide is also "serial" and the same builds simply run
        // twice.
        for (char const* kernels : {"serial", wide})
            for (std::size_t threads : {1, 3, 8})
                EXPECT_TRUE(built(build, kernels, threads) == reference)
                    << build.metric << "/" << build.kind << " " << kernels << " on " << threads << " threads";
        // The reader path is held to the same reference, which also makes it equal to the address
        // and stride path.
        for (std::size_t threads : {1, 8})
            EXPECT_TRUE(built(build, wide, threads, true) == reference)
                << build.metric << "/" << build.kind << " read row by row on " << threads << " threads";
    }
}

TEST(FlatBatchAdd, RefusesNullsAndUnknownKinds) {
    quorvex_error_t error = nullptr;
    quorvex_key_t const key = 1;
    float const vector[4] = {1, 2, 3, 4};
    quorvex_add_batch(nullptr, &key, vector, 1, sizeof(vector), quorvex_scalar_f32_k, 1, &error);
    EXPECT_EQ(text(error), "Null argument!");

    quorvex_init_options_t options{};
    options.metric_kind = quorvex_metric_l2sq_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = 4;
    error = nullptr;
    quorvex_index_t const index = quorvex_init(&options, &error);
    ASSERT_EQ(error, nullptr) << text(error);
    quorvex_add_batch(index, nullptr, vector, 1, sizeof(vector), quorvex_scalar_f32_k, 1, &error);
    EXPECT_EQ(text(error), "Null argument!");
    error = nullptr;
    // With a count of zero, null keys and vectors are accepted; the same null keys with a count of
    // one were refused above.
    quorvex_add_batch(index, nullptr, nullptr, 0, 0, quorvex_scalar_f32_k, 1, &error);
    EXPECT_EQ(error, nullptr) << "an empty batch needs no addresses";
    quorvex_add_batch(index, &key, vector, 1, sizeof(vector), static_cast<quorvex_scalar_kind_t>(99), 1, &error);
    EXPECT_EQ(text(error), "Unknown scalar kind!");
    error = nullptr;
    // Zero is a valid thread count. This is the first call here that adds anything, so a size of 1
    // also shows that the refused calls left nothing behind.
    quorvex_add_batch(index, &key, vector, 1, sizeof(vector), quorvex_scalar_f32_k, 0, &error);
    EXPECT_EQ(error, nullptr) << text(error);
    EXPECT_EQ(quorvex_size(index, &error), 1u);

    quorvex_key_t const other = 2;
    quorvex_add_batch_read(index, &other, 1, nullptr, nullptr, quorvex_scalar_f32_k, 1, nullptr, nullptr, &error);
    EXPECT_EQ(text(error), "Null argument!");
    error = nullptr;
    quorvex_add_batch_read(index, nullptr, 0, nullptr, nullptr, quorvex_scalar_f32_k, 1, nullptr, nullptr, &error);
    EXPECT_EQ(error, nullptr) << "an empty batch needs no reader";
    EXPECT_EQ(quorvex_size(index, &error), 1u);
    quorvex_free(index, nullptr);
}

TEST(FlatBatchAdd, ProgressSeesEveryRoundAndCanStop) {
    quorvex_init_options_t options{};
    options.metric_kind = quorvex_metric_l2sq_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = 8;
    quorvex_error_t error = nullptr;
    quorvex_index_t const index = quorvex_init(&options, &error);
    ASSERT_EQ(error, nullptr) << text(error);
    std::size_t const count = 3000;
    std::mt19937 random(2);
    std::normal_distribution<float> normal;
    std::vector<float> rows(count * 8);
    for (float& value : rows)
        value = normal(random);
    std::vector<quorvex_key_t> keys(count);
    for (std::size_t i = 0; i != count; ++i)
        keys[i] = i;

    struct watch_t {
        std::vector<std::size_t> seen;
        // Number of the call at which to stop. Zero never matches, because the size is at least 1
        // once a total has been pushed.
        std::size_t stop_at;
    };
    // Without captures the lambda converts to a plain function pointer, so its data travels
    // through state. A nonzero return asks the batch to stop.
    auto const watch = [](void* state, size_t added) -> int {
        auto& watched = *static_cast<watch_t*>(state);
        watched.seen.push_back(added);
        return watched.seen.size() == watched.stop_at;
    };
    watch_t stopped{{}, 4};
    quorvex_add_batch_stoppable(index, keys.data(), rows.data(), count, 8 * sizeof(float), quorvex_scalar_f32_k, 2,
                                watch, &stopped, &error);
    EXPECT_EQ(text(error), "Batch addition was stopped");
    EXPECT_EQ(stopped.seen.size(), 4u);
    // Stopping keeps none of the batch, not even the rounds already reported. The run below can
    // therefore add the same keys to the same index.
    EXPECT_EQ(quorvex_size(index, nullptr), 0u);

    error = nullptr;
    watch_t whole{{}, 0};
    quorvex_add_batch_stoppable(index, keys.data(), rows.data(), count, 8 * sizeof(float), quorvex_scalar_f32_k, 2,
                                watch, &whole, &error);
    EXPECT_EQ(error, nullptr) << text(error);
    // An assertion, because back() on an empty vector is undefined.
    ASSERT_FALSE(whole.seen.empty());
    // The callback gets running totals, not round sizes: they never fall, and the last one equals
    // the full count.
    EXPECT_TRUE(std::is_sorted(whole.seen.begin(), whole.seen.end()));
    EXPECT_EQ(whole.seen.back(), count);
    EXPECT_EQ(quorvex_size(index, nullptr), count);
    quorvex_free(index, nullptr);
}
