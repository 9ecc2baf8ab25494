/*
 * Drives one index from several threads while the main thread takes snapshots or resizes it, and
 * checks what comes out. In the two snapshot tests, writer threads count themselves off an atomic
 * as they finish, and the main thread keeps saving and reloading until it reads zero. The third
 * test runs the other way round: the workers loop until the main thread raises a flag. Threads
 * report errors through a shared failure counter, read only after every thread is joined. Vectors
 * are computed from their keys, so a reloaded copy can be checked without storing the input.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/io/scratch_directory.hpp"
#include "flat_interface/quorvex.h"

// Calls of every class on one handle from several threads at once: the
// index orders them itself. Run under ThreadSanitizer too.

namespace {

constexpr std::size_t dimensions = 8;

// The capacity is reserved once here, so a test that adds more entries than this has to reserve
// again itself.
quorvex_index_t make_index(std::size_t capacity) {
    quorvex_init_options_t options{};
    options.metric_kind = quorvex_metric_l2sq_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = dimensions;
    quorvex_error_t error = nullptr;
    quorvex_index_t index = quorvex_init(&options, &error);
    quorvex_reserve(index, capacity, &error);
    EXPECT_EQ(error, nullptr) << error;
    return index;
}

// The same key gives the same vector in any thread, with no shared state. Components are whole
// numbers from -11 to 11: for key 5, d = 0 gives 155 % 23 - 11 = 6 and d = 1 gives 172 % 23 - 11 =
// 0. Keys 23 apart share a vector, so entries have to be told apart by key.
std::vector<float> vector_of(std::uint64_t key) {
    std::vector<float> values(dimensions);
    for (std::size_t d = 0; d != dimensions; ++d)
        values[d] = static_cast<float>((key * 31 + d * 17) % 23) - 11.0f;
    return values;
}

// Turns a null error into an empty string, since a std::string must not be built from a null
// pointer, and lets messages be compared by content.
std::string text(quorvex_error_t error) { return error ? error : ""; }

/// Waits for every thread, then for a count of no failures among them.
void join_and_expect_no_failures(std::vector<std::thread>& threads, std::atomic<std::size_t> const& failures) {
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0u);
}

/// Starts `adders` threads that add keys `adder * per_adder` onwards, each
/// counting its failures and, when done, taking itself off `running`.
void start_adders(std::vector<std::thread>& threads, quorvex_index_t index, std::size_t adders,
                  std::size_t per_adder, std::atomic<std::size_t>& running, std::atomic<std::size_t>& failures) {
    // Key ranges do not overlap: with 300 per adder, adder 2 adds keys 600 to 899. The loop
    // variable is captured by value because it changes while the threads run; the two counters are
    // captured by reference and must outlive the threads.
    for (std::size_t adder = 0; adder != adders; ++adder)
        threads.emplace_back([&running, &failures, index, adder, per_adder] {
            for (std::size_t i = 0; i != per_adder; ++i) {
                std::uint64_t const key = adder * per_adder + i;
                quorvex_error_t error = nullptr;
                quorvex_add(index, key, vector_of(key).data(), quorvex_scalar_f32_k, &error);
                failures += error != nullptr;
            }
            // Comes after the last addition, so a reader that sees zero knows that the adders have
            // finished adding.
            --running;
        });
}

} // namespace

TEST(FlatConcurrency, SavesRacingWithAdditionsAlwaysLoadBack) {
    std::size_t const adders = 4, per_adder = 300;
    quorvex_index_t index = make_index(adders * per_adder);
    scratch_directory_t directory;
    std::string const path = directory.path("racing.quorvex");

    // Set to the full count before any thread starts, so the loops below cannot read zero early.
    std::atomic<std::size_t> running{adders}, failures{0};
    std::vector<std::thread> threads;
    start_adders(threads, index, adders, per_adder, running, failures);
    // This thread is not counted in `running`; it stops once the adders have brought that to zero.
    threads.emplace_back([&] {
        // Searches go on beside the saves.
        std::vector<float> const query = vector_of(5);
        quorvex_key_t keys[4];
        quorvex_distance_t distances[4];
        while (running.load() != 0) {
            quorvex_error_t error = nullptr;
            quorvex_search(index, query.data(), quorvex_scalar_f32_k, 4, keys, distances, &error);
            failures += error != nullptr;
        }
    });

    std::size_t saves = 0;
    std::size_t previous_size = 0;
    // The body runs before the condition is tested, so at least one save happens even if the
    // adders finish first.
    do {
        quorvex_error_t error = nullptr;
        quorvex_save(index, path.c_str(), &error);
        quorvex_index_t loaded = quorvex_init(nullptr, &error);
        quorvex_load(loaded, path.c_str(), &error);
        if (error) {
            // The adders still run: leave the loop, not the test.
            ADD_FAILURE() << "save " << saves << ": " << error;
            quorvex_free(loaded, nullptr);
            // The threads hold references to locals of this test, so control must still reach the
            // join below.
            break;
        }
        std::size_t const size = quorvex_size(loaded, &error);
        // Nothing is removed and the saves follow one another, so a later one cannot hold fewer
        // entries.
        EXPECT_GE(size, previous_size);
        previous_size = size;
        // Every entry saved comes back with its own vector.
        std::size_t found = 0;
        // Keys the save came too early for are skipped. The loop ends once `size` entries are
        // found; if some cannot be fetched it runs through all 1,200 keys and the comparison after
        // it fails.
        for (std::uint64_t key = 0; key != adders * per_adder && found != size; ++key) {
            float copy[dimensions];
            if (quorvex_get(loaded, key, 1, copy, quorvex_scalar_f32_k, &error) != 1)
                continue;
            ++found;
            // A bytewise comparison is exact here because the components are small whole numbers,
            // which a float holds without rounding.
            EXPECT_EQ(std::memcmp(copy, vector_of(key).data(), sizeof copy), 0) << key;
        }
        EXPECT_EQ(found, size);
        quorvex_free(loaded, nullptr);
        ++saves;
    } while (running.load() != 0);
    join_and_expect_no_failures(threads, failures);
    EXPECT_GT(saves, 0u);

    quorvex_error_t error = nullptr;
    // The writers are joined by now, so the length cannot change between this call and the save.
    std::vector<unsigned char> bytes(quorvex_serialized_length(index, &error));
    quorvex_save_buffer(index, bytes.data(), bytes.size(), &error);
    quorvex_index_t loaded = quorvex_init(nullptr, &error);
    quorvex_load_buffer(loaded, bytes.data(), bytes.size(), &error);
    EXPECT_EQ(error, nullptr) << error;
    EXPECT_EQ(quorvex_size(loaded, &error), adders * per_adder);
    quorvex_free(loaded, nullptr);
    quorvex_free(index, nullptr);
}

TEST(FlatConcurrency, CopiesIntoNewBuffersRacingWithWritersAreWhole) {
    // Additions, removals and renames run while the copies are taken; each
    // copy must load back as one moment of the index.
    std::size_t const adders = 3, per_adder = 400;
    quorvex_index_t index = make_index(adders * per_adder + 1);
    // 1,048,576 lies far above the adders' keys, 0 to 1,199, so neither name of the moving key can
    // collide with them.
    std::uint64_t const wanderer = 1u << 20;
    quorvex_error_t added = nullptr;
    quorvex_add(index, wanderer, vector_of(wanderer).data(), quorvex_scalar_f32_k, &added);
    ASSERT_EQ(added, nullptr) << added;
    // One more than the adders, because the renaming thread counts itself off too.
    std::atomic<std::size_t> running{adders + 1}, failures{0};
    std::vector<std::thread> threads;
    start_adders(threads, index, adders, per_adder, running, failures);
    threads.emplace_back([&] {
        // A key that keeps moving and coming back.
        quorvex_error_t error = nullptr;
        for (std::size_t round = 0; round != 200; ++round) {
            quorvex_rename(index, wanderer, wanderer + 1, &error);
            quorvex_rename(index, wanderer + 1, wanderer, &error);
        }
        failures += error != nullptr;
        --running;
    });

    std::size_t copies = 0, previous_size = 0;
    do {
        void* buffer = nullptr;
        std::size_t length = 0;
        quorvex_error_t error = nullptr;
        quorvex_save_to_new_buffer(index, &buffer, &length, &error);
        if (error) {
            ADD_FAILURE() << "copy " << copies << ": " << error;
            break;
        }
        quorvex_index_t loaded = quorvex_init(nullptr, &error);
        quorvex_load_buffer(loaded, buffer, length, &error);
        // Freed before the checks, which therefore need the loaded index to stand without the
        // buffer.
        quorvex_free_buffer(buffer, &error);
        EXPECT_EQ(error, nullptr) << "copy " << copies << ": " << text(error);
        std::size_t const size = quorvex_size(loaded, &error);
        EXPECT_GE(size, previous_size);
        previous_size = size;
        // A copy may fall between the two renames, so either name is right, but not both and not
        // neither.
        EXPECT_EQ(quorvex_count(loaded, wanderer, &error) + quorvex_count(loaded, wanderer + 1, &error), 1u)
            << "the moving key is in the copy exactly once";
        quorvex_free(loaded, nullptr);
        ++copies;
    } while (running.load() != 0);
    join_and_expect_no_failures(threads, failures);
    EXPECT_GT(copies, 0u);

    void* buffer = nullptr;
    std::size_t length = 0;
    quorvex_error_t error = nullptr;
    quorvex_save_to_new_buffer(index, &buffer, &length, &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(length, quorvex_serialized_length(index, &error));
    std::vector<unsigned char> expected(length);
    quorvex_save_buffer(index, expected.data(), expected.size(), &error);
    EXPECT_EQ(std::memcmp(buffer, expected.data(), length), 0) << "the same stream as quorvex_save_buffer";
    quorvex_free_buffer(buffer, &error);
    quorvex_free_buffer(nullptr, &error);
    EXPECT_EQ(error, nullptr);
    quorvex_free(index, nullptr);
}

TEST(FlatConcurrency, ExclusiveCallsWaitForSearchesAndAdditions) {
    std::size_t const workers = 3, steps = 200;
    quorvex_index_t index = make_index(64);
    std::atomic<std::size_t> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker != workers; ++worker)
        threads.emplace_back([&, worker] {
            quorvex_key_t keys[4];
            quorvex_distance_t distances[4];
            for (std::uint64_t step = 0; !done.load(); ++step) {
                // Each worker has a range of a million keys: worker 2 at step 5 adds key 2000005.
                std::uint64_t const key = worker * 1000000 + step;
                quorvex_error_t error = nullptr;
                std::vector<float> const vector = vector_of(key);
                quorvex_add(index, key, vector.data(), quorvex_scalar_f32_k, &error);
                // Only a full index may refuse, until the next reservation.
                failures += error && text(error) != "Reserve capacity ahead of insertions!";
                // Cleared so that an addition refused for lack of room is not counted again as a
                // failed search.
                error = nullptr;
                quorvex_search(index, vector.data(), quorvex_scalar_f32_k, 4, keys, distances, &error);
                failures += error != nullptr;
            }
        });
    for (std::size_t step = 0; step != steps; ++step) {
        quorvex_error_t error = nullptr;
        // Room for 64 entries beyond the current size, which lets refused workers go on adding.
        quorvex_reserve(index, quorvex_size(index, &error) + 64, &error);
        // The expansion cycles through 32 to 63, so the setting keeps changing under running
        // searches.
        quorvex_change_expansion_search(index, 32 + step % 32, &error);
        failures += error != nullptr;
    }
    // Must precede the join, as the workers loop until they see it.
    done = true;
    join_and_expect_no_failures(threads, failures);
    quorvex_free(index, nullptr);
}
