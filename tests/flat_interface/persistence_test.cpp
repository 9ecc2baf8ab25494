/*
 * Round-trips indexes through the exported save, load and view calls, and checks header probes,
 * digests and graph verification against streams that are whole, cut, patched or missing. A test
 * typically fills a flat_index_t with the repeatable vectors of vector_of, saves it, sometimes
 * changes bytes at known offsets, and hands the result to a second handle or a probe. The offsets
 * rest on one layout: two 32-bit sizes, the vector rows, the header, then the graph. Many tests
 * pass one error variable through several calls and check it once, so it has to be null again
 * before the next run of calls.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/io/scratch_directory.hpp"
#include "flat_interface/quorvex.h"

// The exported persistence functions: save, load and view from files and
// buffers, the stream length, and header probing into an option record.

namespace {

// Owns one handle and frees it on leaving the scope; the helpers take it by reference, so a single
// object frees it. Null options are accepted, as for handles that a load or view fills afterwards.
struct flat_index_t {
    quorvex_index_t handle = nullptr;
    explicit flat_index_t(quorvex_init_options_t const* options) {
        quorvex_error_t error = nullptr;
        handle = quorvex_init(options, &error);
        EXPECT_EQ(error, nullptr) << error;
    }
    ~flat_index_t() { quorvex_free(handle, nullptr); }
};

quorvex_init_options_t cosine_options(std::size_t dimensions) {
    // Value-initialised, so what isn't set here, such as connectivity, the expansions and `multi`,
    // is zero.
    quorvex_init_options_t options{};
    options.metric_kind = quorvex_metric_cos_k;
    options.scalar_kind = quorvex_scalar_f32_k;
    options.dimensions = dimensions;
    return options;
}

// Repeatable values, so tests can recompute what entry i holds instead of keeping it. They run
// from -4.5 to 5.5 in steps of one and miss zero, so no vector is all zeros, for which a cosine is
// undefined. Entries 11 apart are equal, since 11 * 5 is a multiple of 11: vector_of(3, 4) and
// vector_of(14, 4) are both -0.5, 2.5, 5.5, -2.5.
std::vector<float> vector_of(std::size_t i, std::size_t dimensions) {
    std::vector<float> values(dimensions);
    for (std::size_t d = 0; d != dimensions; ++d)
        values[d] = static_cast<float>((i * 5 + d * 3) % 11) - 4.5f;
    return values;
}

// Adds entries under keys 100 .. 100 + count - 1. An ASSERT leaves only the function it is in, so
// a caller that must stop on a failed fill wraps the call in ASSERT_NO_FATAL_FAILURE.
void fill(flat_index_t& index, std::size_t count, std::size_t dimensions) {
    quorvex_error_t error = nullptr;
    quorvex_reserve(index.handle, count, &error);
    for (std::size_t i = 0; i != count; ++i)
        quorvex_add(index.handle, 100 + i, vector_of(i, dimensions).data(), quorvex_scalar_f32_k, &error);
    ASSERT_EQ(error, nullptr) << error;
}

/// Fills `index` as `fill` does and saves it to `path`.
void fill_and_save(flat_index_t& index, std::size_t count, std::size_t dimensions, std::string const& path) {
    fill(index, count, dimensions);
    quorvex_error_t error = nullptr;
    quorvex_save(index.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;
}

std::string text(quorvex_error_t error) { return error ? error : ""; }

} // namespace

TEST(FlatPersistence, SaveLoadReproducesTheIndex) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    quorvex_init_options_t options = cosine_options(16);
    options.connectivity = 8;
    flat_index_t saved(&options);
    ASSERT_NO_FATAL_FAILURE(fill_and_save(saved, 50, 16, path));
    quorvex_error_t error = nullptr;

    // Made without options, so the 16 dimensions checked below have to come from the file.
    flat_index_t loaded(nullptr);
    quorvex_load(loaded.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(quorvex_size(loaded.handle, &error), 50u);
    EXPECT_EQ(quorvex_dimensions(loaded.handle, &error), 16u);
    EXPECT_EQ(quorvex_connectivity(loaded.handle, &error), 8u);
    for (std::size_t i = 0; i != 50; ++i) {
        EXPECT_TRUE(quorvex_contains(loaded.handle, 100 + i, &error));
        std::vector<float> got(16);
        ASSERT_EQ(quorvex_get(loaded.handle, 100 + i, 1, got.data(), quorvex_scalar_f32_k, &error), 1u);
        // Exact comparison holds because the vectors are stored as 32-bit floats and come back as
        // they were added, not scaled to unit length for the cosine metric.
        EXPECT_EQ(got, vector_of(i, 16));
    }
    EXPECT_EQ(quorvex_serialized_length(loaded.handle, &error), quorvex_serialized_length(saved.handle, &error));
    EXPECT_EQ(error, nullptr);
}

TEST(FlatPersistence, SaveIntoAMissingDirectoryReportsThePlatformAndChangesNothing) {
    scratch_directory_t directory;
    quorvex_init_options_t const options = cosine_options(4);
    flat_index_t index(&options);
    fill(index, 5, 4);
    quorvex_error_t error = nullptr;
    // The parent directory doesn't exist, so opening the target fails with ENOENT; the bare
    // platform text is reported, and the index in memory keeps its 5 entries.
    quorvex_save(index.handle, directory.path("missing/index.quorvex").c_str(), &error);
    EXPECT_EQ(text(error), std::strerror(ENOENT));
    error = nullptr;
    EXPECT_EQ(quorvex_size(index.handle, &error), 5u);
}

TEST(FlatPersistence, SaveBufferAtExactlyTheLengthAndOneByteShort) {
    quorvex_init_options_t const options = cosine_options(4);
    flat_index_t index(&options);
    fill(index, 7, 4);
    quorvex_error_t error = nullptr;
    std::size_t const length = quorvex_serialized_length(index.handle, &error);
    std::vector<std::uint8_t> buffer(length);
    quorvex_save_buffer(index.handle, buffer.data(), length, &error);
    EXPECT_EQ(error, nullptr) << error;
    // One byte less than the length is refused. The same buffer is read at full length below, so
    // this failed call must not spoil the stream the first save left in it.
    quorvex_save_buffer(index.handle, buffer.data(), length - 1, &error);
    EXPECT_EQ(text(error), "Failed to serialize into stream");

    // Declared after `buffer`, so the viewing handle is freed before the bytes it was given.
    flat_index_t loaded(nullptr), viewed(nullptr);
    error = nullptr;
    quorvex_load_buffer(loaded.handle, buffer.data(), length, &error);
    quorvex_view_buffer(viewed.handle, buffer.data(), length, &error);
    ASSERT_EQ(error, nullptr) << error;
    std::vector<float> const query = vector_of(3, 4);
    quorvex_key_t loaded_keys[3], viewed_keys[3];
    quorvex_distance_t loaded_distances[3], viewed_distances[3];
    ASSERT_EQ(quorvex_search(loaded.handle, query.data(), quorvex_scalar_f32_k, 3, loaded_keys, loaded_distances,
                             &error),
              3u);
    ASSERT_EQ(quorvex_search(viewed.handle, query.data(), quorvex_scalar_f32_k, 3, viewed_keys, viewed_distances,
                             &error),
              3u);
    EXPECT_EQ(std::vector<quorvex_key_t>(loaded_keys, loaded_keys + 3),
              std::vector<quorvex_key_t>(viewed_keys, viewed_keys + 3));
    quorvex_add(viewed.handle, 1, query.data(), quorvex_scalar_f32_k, &error);
    EXPECT_EQ(text(error), "Can't add to an immutable index");
}

TEST(FlatPersistence, ViewOfAFileIsImmutableAndFailuresMapNothing) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    quorvex_init_options_t const options = cosine_options(4);
    flat_index_t index(&options);
    ASSERT_NO_FATAL_FAILURE(fill_and_save(index, 10, 4, path));
    quorvex_error_t error = nullptr;
    flat_index_t viewed(nullptr);
    quorvex_view(viewed.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(quorvex_size(viewed.handle, &error), 10u);
    // Key 100 is in the index, so the refusal can only be about the view, not about a missing key.
    quorvex_remove(viewed.handle, 100, &error);
    EXPECT_EQ(text(error), "Can't remove from an immutable index");
    error = nullptr;
    quorvex_view(viewed.handle, directory.path("absent").c_str(), &error);
    EXPECT_EQ(text(error), std::string("Opening file failed! (") + std::strerror(ENOENT) + ")")
        << "a view names the platform's reason, as a load does";
    error = nullptr;
    quorvex_load(viewed.handle, directory.path("absent").c_str(), &error);
    EXPECT_EQ(text(error), std::strerror(ENOENT));
}

TEST(FlatPersistence, MetadataFillsTheOptionRecord) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    quorvex_init_options_t const options = cosine_options(128);
    flat_index_t index(&options);
    ASSERT_NO_FATAL_FAILURE(fill_and_save(index, 3, 128, path));
    quorvex_error_t error = nullptr;
    std::vector<std::uint8_t> buffer(quorvex_serialized_length(index.handle, &error));
    quorvex_save_buffer(index.handle, buffer.data(), buffer.size(), &error);
    ASSERT_EQ(error, nullptr) << error;

    quorvex_init_options_t from_file, from_buffer;
    // Filled with 0xCD so that a field the probe skipped would show up: the zeros and the null
    // metric expected below have to be written by the call.
    std::memset(&from_file, 0xCD, sizeof(from_file));
    std::memset(&from_buffer, 0xCD, sizeof(from_buffer));
    quorvex_metadata(path.c_str(), &from_file, &error);
    quorvex_metadata_buffer(buffer.data(), buffer.size(), &from_buffer, &error);
    ASSERT_EQ(error, nullptr) << error;
    for (quorvex_init_options_t const* probed : {&from_file, &from_buffer}) {
        EXPECT_EQ(probed->metric_kind, quorvex_metric_cos_k);
        EXPECT_EQ(probed->metric, nullptr);
        EXPECT_EQ(probed->scalar_kind, quorvex_scalar_f32_k);
        EXPECT_EQ(probed->dimensions, 128u);
        EXPECT_EQ(probed->connectivity, 0u);
        EXPECT_EQ(probed->expansion_add, 0u);
        EXPECT_EQ(probed->expansion_search, 0u);
        EXPECT_FALSE(probed->multi);
    }
}

TEST(FlatPersistence, AManhattanIndexSavesItsOwnLetterAndSearchesAsTheExactSearchAfterReloading) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    std::size_t const dimensions = 12, count = 400;
    std::mt19937 random(34);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> rows(count * dimensions);
    for (float& value : rows)
        value = uniform(random);
    quorvex_init_options_t options = cosine_options(dimensions);
    options.metric_kind = quorvex_metric_manhattan_k;
    flat_index_t saved(&options);
    quorvex_error_t error = nullptr;
    quorvex_reserve(saved.handle, count, &error);
    // Keys equal row numbers here, so a returned key can index `rows` directly further down.
    for (std::size_t i = 0; i != count; ++i)
        quorvex_add(saved.handle, i, rows.data() + i * dimensions, quorvex_scalar_f32_k, &error);
    quorvex_save(saved.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;

    // The metric letter sits 13 bytes into the header, after the vectors matrix.
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Two 32-bit sizes, then 400 * 12 floats of 4 bytes: 8 + 19200 + 13 puts the letter at byte
    // 19221.
    std::fseek(file, static_cast<long>(8 + count * dimensions * sizeof(float) + 13), SEEK_SET);
    EXPECT_EQ(std::fgetc(file), 'm');
    std::fclose(file);
    quorvex_init_options_t probed{};
    quorvex_metadata(path.c_str(), &probed, &error);
    EXPECT_EQ(probed.metric_kind, quorvex_metric_manhattan_k);

    flat_index_t loaded(&probed);
    quorvex_load(loaded.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;
    std::size_t found = 0;
    for (std::size_t q = 0; q != 20; ++q) {
        std::vector<float> query(dimensions);
        for (float& value : query)
            value = uniform(random);
        quorvex_key_t graph_keys[10], exact_keys[10];
        quorvex_distance_t graph_distances[10], exact_distances[10];
        std::size_t const returned = quorvex_search(loaded.handle, query.data(), quorvex_scalar_f32_k, 10, graph_keys,
                                                    graph_distances, &error);
        // Gives the reference answer. Strides are in bytes, 12 * 4 = 48 from one row to the next,
        // and the result strides are the sizes of the whole arrays because there is a single
        // query.
        quorvex_exact_search(rows.data(), count, dimensions * sizeof(float), query.data(), 1,
                             dimensions * sizeof(float), quorvex_scalar_f32_k, dimensions, quorvex_metric_manhattan_k,
                             10, 0, exact_keys, sizeof exact_keys, exact_distances, sizeof exact_distances, &error);
        ASSERT_EQ(error, nullptr) << error;
        ASSERT_EQ(returned, 10u);
        for (std::size_t i = 0; i != 10; ++i) {
            // The reported distance must equal the pairwise function's exactly; only which rows
            // are found is allowed to be approximate.
            EXPECT_EQ(graph_distances[i], quorvex_distance(query.data(), rows.data() + graph_keys[i] * dimensions,
                                                           quorvex_scalar_f32_k, dimensions,
                                                           quorvex_metric_manhattan_k, &error));
            found += std::count(std::begin(exact_keys), std::end(exact_keys), graph_keys[i]);
        }
    }
    // 20 queries of 10 give 200 possible hits; 190 asks for 95 percent of them, since a graph
    // search may miss some neighbours.
    EXPECT_GE(found, 190u);
}

TEST(FlatPersistence, RefusedProbesStillFillTheRecordWithZeros) {
    scratch_directory_t directory;
    std::string const text_path = directory.write("text", std::string(200, 'z'));
    quorvex_init_options_t options;
    // Garbage beforehand, so the zeros found after a failed probe were put there by the probe.
    std::memset(&options, 0xCD, sizeof(options));
    quorvex_error_t error = nullptr;
    quorvex_metadata(directory.path("absent").c_str(), &options, &error);
    EXPECT_EQ(text(error), std::strerror(ENOENT));
    EXPECT_EQ(options.dimensions, 0u);
    EXPECT_EQ(options.scalar_kind, quorvex_scalar_unknown_k);
    // `error` is still set from the probe before; each refusal replaces the message, so it isn't
    // cleared between these calls.
    quorvex_metadata(text_path.c_str(), &options, &error);
    EXPECT_EQ(text(error), "Not a dense Quorvex index!");
    // With no rows the header would begin at byte 8, leaving 56 bytes for it, which is too few.
    std::uint8_t sixty_four[64] = {};
    quorvex_metadata_buffer(sixty_four, sizeof(sixty_four), &options, &error);
    EXPECT_EQ(text(error), "End of file reached!");
}

TEST(FlatPersistence, NullArgumentsAreRefused) {
    flat_index_t index(nullptr);
    quorvex_init_options_t options{};
    struct case_t {
        char const* name;
        // Captureless lambdas turn into plain function pointers, so one table holds calls of
        // different shapes; a lambda ignores the arguments its call doesn't take.
        void (*call)(quorvex_index_t, quorvex_init_options_t*, quorvex_error_t*);
    };
    // Each row nulls one argument and keeps the others usable, so the message can only come from
    // that one. The rows for caller buffers give a length of 8 because null with length 0 is
    // judged differently, as the check after the loop shows. The record row expects the null to be
    // noticed before the path "x" is opened.
    case_t const cases[] = {
        {"save", [](quorvex_index_t h, quorvex_init_options_t*, quorvex_error_t* e) { quorvex_save(h, nullptr, e); }},
        {"load", [](quorvex_index_t h, quorvex_init_options_t*, quorvex_error_t* e) { quorvex_load(h, nullptr, e); }},
        {"view", [](quorvex_index_t h, quorvex_init_options_t*, quorvex_error_t* e) { quorvex_view(h, nullptr, e); }},
        {"save buffer",
         [](quorvex_index_t h, quorvex_init_options_t*, quorvex_error_t* e) { quorvex_save_buffer(h, nullptr, 8, e); }},
        {"load buffer",
         [](quorvex_index_t h, quorvex_init_options_t*, quorvex_error_t* e) { quorvex_load_buffer(h, nullptr, 8, e); }},
        {"view buffer",
         [](quorvex_index_t h, quorvex_init_options_t*, quorvex_error_t* e) { quorvex_view_buffer(h, nullptr, 8, e); }},
        {"metadata",
         [](quorvex_index_t, quorvex_init_options_t* o, quorvex_error_t* e) { quorvex_metadata(nullptr, o, e); }},
        {"metadata record",
         [](quorvex_index_t, quorvex_init_options_t*, quorvex_error_t* e) { quorvex_metadata("x", nullptr, e); }},
        {"new buffer address",
         [](quorvex_index_t h, quorvex_init_options_t*, quorvex_error_t* e) {
             std::size_t length = 0;
             quorvex_save_to_new_buffer(h, nullptr, &length, e);
         }},
        {"new buffer length",
         [](quorvex_index_t h, quorvex_init_options_t*, quorvex_error_t* e) {
             void* buffer = nullptr;
             quorvex_save_to_new_buffer(h, &buffer, nullptr, e);
         }},
        {"new buffer handle",
         [](quorvex_index_t, quorvex_init_options_t*, quorvex_error_t* e) {
             void* buffer = nullptr;
             std::size_t length = 0;
             quorvex_save_to_new_buffer(nullptr, &buffer, &length, e);
         }},
    };
    for (case_t const& c : cases) {
        quorvex_error_t error = nullptr;
        c.call(index.handle, &options, &error);
        EXPECT_EQ(text(error), "Null argument!") << c.name;
    }
    quorvex_error_t error = nullptr;
    // Null with no bytes isn't a null-argument error: the reader runs out before it gets the
    // matrix sizes.
    quorvex_load_buffer(index.handle, nullptr, 0, &error);
    EXPECT_EQ(text(error), "Failed to read 32-bit dimensions of the matrix") << "no bytes is a short stream";
}

TEST(FlatPersistence, RefusedLoadLeavesAnEmptyIndexSafeForEveryCall) {
    // One row of vectors before the graph block of a hundred nodes.
    quorvex_init_options_t const options = cosine_options(4);
    flat_index_t source(&options);
    fill(source, 100, 4);
    quorvex_error_t error = nullptr;
    std::vector<std::uint8_t> whole(quorvex_serialized_length(source.handle, &error));
    quorvex_save_buffer(source.handle, whole.data(), whole.size(), &error);
    ASSERT_EQ(error, nullptr) << error;
    // Four 32-bit floats make a row of 16 bytes. The new stream keeps bytes 0 to 23, the sizes and
    // the first row, then goes on from byte 1608, after all 100 rows.
    std::size_t const cols = 16;
    std::vector<std::uint8_t> bytes(whole.begin(), whole.begin() + 8 + cols);
    bytes.insert(bytes.end(), whole.begin() + 8 + 100 * cols, whole.end());
    // The row count is the first 32-bit number; without patching it the matrix would still claim
    // 100 rows and take the header and graph for vectors.
    std::uint32_t const one_row = 1;
    std::memcpy(bytes.data(), &one_row, sizeof one_row);

    // Filled beforehand, so the zero size and capacity below show that a refused stream costs the
    // index its old entries, unlike a file that can't be opened, which leaves a loaded index
    // alone.
    flat_index_t index(&options);
    fill(index, 5, 4);
    quorvex_load_buffer(index.handle, bytes.data(), bytes.size(), &error);
    EXPECT_EQ(text(error), "Index size and the number of vectors doesn't match");
    error = nullptr;
    EXPECT_EQ(quorvex_size(index.handle, &error), 0u);
    EXPECT_EQ(quorvex_capacity(index.handle, &error), 0u);
    EXPECT_FALSE(quorvex_contains(index.handle, 100, &error));

    std::vector<std::uint8_t> saved(quorvex_serialized_length(index.handle, &error));
    quorvex_save_buffer(index.handle, saved.data(), saved.size(), &error);
    EXPECT_EQ(error, nullptr) << error;
    // No rows: 8 bytes of matrix sizes and 104 after them.
    EXPECT_EQ(saved.size(), 112u) << "an empty index";

    // Capacity fell to zero with the refused load, so room has to be reserved before anything is
    // added.
    quorvex_reserve(index.handle, 10, &error);
    std::vector<float> const query = vector_of(3, 4);
    quorvex_key_t keys[3];
    quorvex_distance_t distances[3];
    EXPECT_EQ(quorvex_search(index.handle, query.data(), quorvex_scalar_f32_k, 3, keys, distances, &error), 0u);
    quorvex_add(index.handle, 7, query.data(), quorvex_scalar_f32_k, &error);
    EXPECT_EQ(quorvex_search(index.handle, query.data(), quorvex_scalar_f32_k, 3, keys, distances, &error), 1u);
    EXPECT_EQ(keys[0], 7u);
    EXPECT_EQ(error, nullptr) << error;
}

TEST(FlatPersistence, BothProbesRemapTheKindsOfStreamsBefore210) {
    scratch_directory_t directory;
    quorvex_init_options_t const options = cosine_options(4);
    flat_index_t index(&options);
    fill(index, 2, 4);
    quorvex_error_t error = nullptr;
    std::vector<std::uint8_t> bytes(quorvex_serialized_length(index.handle, &error));
    quorvex_save_buffer(index.handle, bytes.data(), bytes.size(), &error);
    ASSERT_EQ(error, nullptr) << error;
    // Format 2.9 numbered 32-bit floats 5, keys 8 and slots 9.
    std::size_t const header = 8 + 2 * 16;
    std::uint16_t const minor = 9;
    std::memcpy(bytes.data() + header + 9, &minor, sizeof minor);
    bytes[header + 14] = 5;
    bytes[header + 15] = 8;
    bytes[header + 16] = 9;
    std::string const path = directory.write("old.quorvex", std::string(bytes.begin(), bytes.end()));

    quorvex_init_options_t from_file{}, from_buffer{};
    quorvex_metadata(path.c_str(), &from_file, &error);
    quorvex_metadata_buffer(bytes.data(), bytes.size(), &from_buffer, &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(from_file.scalar_kind, quorvex_scalar_f32_k);
    EXPECT_EQ(from_buffer.scalar_kind, quorvex_scalar_f32_k);
    flat_index_t loaded(nullptr);
    quorvex_load_buffer(loaded.handle, bytes.data(), bytes.size(), &error);
    EXPECT_EQ(error, nullptr) << error;
    EXPECT_EQ(quorvex_size(loaded.handle, &error), 2u);
}

TEST(FlatVerification, DigestStatesAndTheFaultsOfAViewedFile) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    quorvex_init_options_t options = cosine_options(16);
    flat_index_t saved(&options);
    fill(saved, 30, 16);
    quorvex_error_t error = nullptr;
    quorvex_verification_t report{};
    // Without a path, an index that didn't come from a file has nothing to hold against a digest,
    // so only the graph is checked; null faults with a capacity of 0 ask for the count alone.
    quorvex_verify(saved.handle, nullptr, &report, nullptr, 0, &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(report.digest, quorvex_digest_not_checked_k);
    EXPECT_EQ(report.nodes, 30u);
    EXPECT_GT(report.links, 30u);
    EXPECT_EQ(report.faults, 0u);

    quorvex_save(saved.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;
    // With a path, the file is checked against the digest that the save left beside it, under the
    // same name with `.digest` added.
    quorvex_verify(saved.handle, path.c_str(), &report, nullptr, 0, &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(report.digest, quorvex_digest_matches_k);

    // A vector byte changed on disk: a view opens at once and its
    // verification finds the mismatch; a load refuses the file.
    {
        // Opened for update, which keeps the contents. Byte 20 is byte 12 of the first row. The
        // stored values lie between -4.5 and 5.5 in steps of one, and on a little-endian machine
        // the first byte of such a float is zero, so 0x7f is certain to change it.
        std::FILE* file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, 20, SEEK_SET);
        std::fputc(0x7f, file);
        std::fclose(file);
    }
    flat_index_t viewed(nullptr);
    quorvex_view(viewed.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;
    quorvex_fault_t faults[4];
    // No path is given, yet the digest is compared: a view knows the file it was opened from.
    quorvex_verify(viewed.handle, nullptr, &report, faults, 4, &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(report.digest, quorvex_digest_mismatch_k);
    EXPECT_EQ(report.faults, 0u) << "the graph itself is sound";

    flat_index_t loaded(nullptr);
    quorvex_load(loaded.handle, path.c_str(), &error);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::strstr(error, "does not match its digest"), nullptr) << error;
    EXPECT_EQ(quorvex_size(loaded.handle, nullptr), 0u);

    // Without its digest the same file loads as an older one would.
    error = nullptr;
    // Only the digest goes; the changed byte stays in the file, so whether the load is accepted
    // depends on the digest being there.
    std::remove((path + ".digest").c_str());
    quorvex_load(loaded.handle, path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error;
    quorvex_verify(loaded.handle, path.c_str(), &report, faults, 4, &error);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_EQ(report.digest, quorvex_digest_absent_k);
}

TEST(FlatVerification, MisuseIsRefusedAndEveryKindHasItsOwnText) {
    quorvex_init_options_t options = cosine_options(4);
    flat_index_t index(&options);
    quorvex_verification_t report{};
    quorvex_fault_t fault{};
    struct misuse_case_t {
        char const* name;
        quorvex_index_t handle;
        quorvex_verification_t* report;
        quorvex_fault_t* faults;
        size_t capacity;
        char const* path;
        // Null means that the call should leave its error null; text() maps both the same way.
        char const* expected;
    };
    misuse_case_t const cases[] = {
        {"no handle", nullptr, &report, &fault, 1, nullptr, "Null argument!"},
        {"no report", index.handle, nullptr, &fault, 1, nullptr, "Null argument!"},
        {"no room for the faults it claims", index.handle, &report, nullptr, 1, nullptr, "Null argument!"},
        {"a path that names no file", index.handle, &report, &fault, 1, "/nonexistent/index.quorvex",
         nullptr},
    };
    for (misuse_case_t const& test : cases) {
        quorvex_error_t error = nullptr;
        // Set before each call to a state none of them should produce, so the check after the loop
        // sees what the last call wrote. The case with the missing file must therefore stay last.
        report.digest = quorvex_digest_matches_k;
        quorvex_verify(test.handle, test.path, test.report, test.faults, test.capacity, &error);
        EXPECT_EQ(text(error), text(test.expected)) << test.name;
    }
    // A missing file has no digest either: nothing to compare, nothing read.
    EXPECT_EQ(report.digest, quorvex_digest_absent_k);

    std::vector<std::string> texts;
    // Relies on the kinds being numbered without gaps from entry to unreachable; a kind added
    // outside that range wouldn't be visited. Each text is compared with those before it, which
    // covers every pair once.
    for (int kind = quorvex_fault_entry_k; kind <= quorvex_fault_unreachable_k; ++kind) {
        std::string const described = quorvex_fault_text(static_cast<quorvex_fault_kind_t>(kind), nullptr);
        EXPECT_NE(described, "unknown fault") << kind;
        for (std::string const& other : texts)
            EXPECT_NE(described, other) << kind;
        texts.push_back(described);
    }
    // A number outside the enumeration gets the general text that no real kind may use.
    EXPECT_STREQ(quorvex_fault_text(static_cast<quorvex_fault_kind_t>(99), nullptr), "unknown fault");
}

namespace {
// Squared Euclidean distance over exactly four 32-bit floats. The length is fixed here because the
// callback gets just two pointers, so it fits only indexes of 4 dimensions with that scalar kind.
quorvex_distance_t caller_l2sq(void const* a, void const* b) {
    float const* x = static_cast<float const*>(a);
    float const* y = static_cast<float const*>(b);
    float sum = 0;
    for (std::size_t i = 0; i != 4; ++i)
        sum += (x[i] - y[i]) * (x[i] - y[i]);
    return sum;
}
} // namespace

TEST(FlatPersistence, StreamWhoseMetricCodeNamesNoMetricLoadsButRefusesSearches) {
    quorvex_init_options_t const options = cosine_options(4);
    flat_index_t source(&options);
    fill(source, 20, 4);
    quorvex_error_t error = nullptr;
    EXPECT_EQ(quorvex_metric_code(source.handle, &error), unsigned('c'));
    std::vector<std::uint8_t> bytes(quorvex_serialized_length(source.handle, &error));
    quorvex_save_buffer(source.handle, bytes.data(), bytes.size(), &error);
    ASSERT_EQ(error, nullptr) << error;
    // 8 bytes of sizes, 20 rows of 16 and 13 into the header: byte 341. The assert guards the
    // patch, so a changed layout stops the test before it overwrites something else.
    std::size_t const metric_offset = 8 + 20 * 16 + 13;
    ASSERT_EQ(bytes[metric_offset], 'c');
    bytes[metric_offset] = 'z';

    quorvex_init_options_t probed{};
    quorvex_metadata_buffer(bytes.data(), bytes.size(), &probed, &error);
    ASSERT_EQ(error, nullptr) << error;
    // An unknown letter isn't an error for the probe; it reports the unknown kind, and an index
    // can still be made from that record.
    EXPECT_EQ(probed.metric_kind, quorvex_metric_unknown_k);

    std::vector<float> const query = vector_of(3, 4);
    flat_index_t loaded(&probed), viewed(nullptr);
    quorvex_load_buffer(loaded.handle, bytes.data(), bytes.size(), &error);
    quorvex_view_buffer(viewed.handle, bytes.data(), bytes.size(), &error);
    ASSERT_EQ(error, nullptr) << error;
    for (quorvex_index_t handle : {loaded.handle, viewed.handle}) {
        EXPECT_EQ(quorvex_size(handle, &error), 20u);
        EXPECT_EQ(quorvex_metric_code(handle, &error), unsigned('z'));
        EXPECT_STREQ(quorvex_hardware_acceleration(handle, &error), "uninitialized");
        ASSERT_EQ(error, nullptr);
        // Marker values, so a refused search that wrote to the caller's cells would be noticed.
        quorvex_key_t keys[3] = {9, 9, 9};
        quorvex_distance_t distances[3];
        EXPECT_EQ(quorvex_search(handle, query.data(), quorvex_scalar_f32_k, 3, keys, distances, &error), 0u);
        EXPECT_EQ(text(error), "Index has no metric!");
        EXPECT_EQ(keys[0], 9u) << "a refused search writes no cell";
        error = nullptr;
        EXPECT_EQ(quorvex_filtered_search(handle, query.data(), quorvex_scalar_f32_k, 3,
                                          [](quorvex_key_t, void*) { return 1; }, nullptr, keys, distances, &error),
                  0u);
        EXPECT_EQ(text(error), "Index has no metric!");
        error = nullptr;
        for (bool exact : {true, false}) {
            EXPECT_EQ(quorvex_search_radius(handle, query.data(), quorvex_scalar_f32_k, 1e9f, exact, 3, keys,
                                            distances, &error),
                      0u);
            EXPECT_EQ(text(error), "Index has no metric!");
            EXPECT_EQ(keys[0], 9u);
            error = nullptr;
        }

        // A caller who brings a metric of its own searches the loaded vectors.
        quorvex_change_metric(handle, caller_l2sq, nullptr, quorvex_metric_l2sq_k, &error);
        ASSERT_EQ(error, nullptr);
        EXPECT_EQ(quorvex_search(handle, query.data(), quorvex_scalar_f32_k, 3, keys, distances, &error), 3u);
        // Entries 3 and 14 hold the same vector.
        EXPECT_TRUE(keys[0] == 103u || keys[0] == 114u) << keys[0];
        EXPECT_EQ(distances[0], 0.0f);
        // The code follows the new metric, so the unknown letter is gone from here on.
        EXPECT_EQ(quorvex_metric_code(handle, &error), unsigned('e'));
        EXPECT_EQ(error, nullptr);
    }
}

TEST(FlatPersistence, AFileThatCannotBeOpenedLeavesALoadedIndexAsItWasAndAViewedOneEmpty) {
    scratch_directory_t directory;
    std::string const missing = directory.path("missing.quorvex");
    std::vector<float> const query = vector_of(3, 4);
    struct case_t {
        char const* name;
        void (*open)(quorvex_index_t, char const*, quorvex_error_t*);
        std::string message;
        // How many of the 9 entries are left: a failed open leaves the index of a load untouched
        // but that of a view empty. The expected lookups and result counts below are derived from
        // it.
        std::size_t size_after;
    };
    case_t const cases[] = {{"load", quorvex_load, std::strerror(ENOENT), 9},
                            {"view", quorvex_view, std::string("Opening file failed! (") + std::strerror(ENOENT) + ")", 0}};
    for (case_t const& c : cases) {
        quorvex_init_options_t const options = cosine_options(4);
        flat_index_t index(&options);
        fill(index, 9, 4);
        quorvex_error_t error = nullptr;
        c.open(index.handle, missing.c_str(), &error);
        EXPECT_EQ(text(error), c.message) << c.name;
        error = nullptr;
        EXPECT_EQ(quorvex_size(index.handle, &error), c.size_after) << c.name;
        EXPECT_EQ(quorvex_contains(index.handle, 103, &error), c.size_after != 0) << c.name;
        quorvex_key_t keys[2];
        quorvex_distance_t distances[2];
        EXPECT_EQ(quorvex_search(index.handle, query.data(), quorvex_scalar_f32_k, 2, keys, distances, &error),
                  std::min<std::size_t>(2, c.size_after))
            << c.name;
        EXPECT_EQ(error, nullptr) << c.name;
    }
}

TEST(FlatPersistence, ProbesRefuseDimensionsThatDoNotDescribeTheMatrix) {
    // A damaged dimensions field must not size the index made from the probe.
    scratch_directory_t directory;
    quorvex_init_options_t const options = cosine_options(4);
    flat_index_t full(&options), empty(&options);
    fill(full, 6, 4);
    quorvex_error_t error = nullptr;
    auto const stream_of = [&](flat_index_t& index) {
        std::vector<std::uint8_t> bytes(quorvex_serialized_length(index.handle, &error));
        quorvex_save_buffer(index.handle, bytes.data(), bytes.size(), &error);
        return bytes;
    };
    std::vector<std::uint8_t> const full_bytes = stream_of(full), empty_bytes = stream_of(empty);
    ASSERT_EQ(error, nullptr) << error;
    std::string const mismatch =
        "File is corrupted: the matrix's vector size doesn't match the header's dimensions and scalar kind";
    std::string const too_large = "File is corrupted: an index without vectors can't have vectors of more than 1 MiB";
    struct case_t {
        char const* name;
        // A reference: both streams have to outlive the table, and each case patches its own copy.
        std::vector<std::uint8_t> const& stream;
        std::size_t header;
        std::uint64_t dimensions;
        std::uint32_t cols;
        std::string message;
    };
    // The row size is held against dimensions times 4 bytes. Five dimensions need 20 bytes, not
    // 16. 2^62 + 1 dimensions come to 2^64 + 4, which wraps to 4 in 64 bits and still isn't 16. In
    // the empty stream, 2^20 dimensions do agree with a row of 4 MiB, so only the separate limit
    // for an index without vectors catches them. The last row writes the values already there and
    // has to pass.
    case_t const cases[] = {
        {"one more", full_bytes, 8 + 6 * 16, 5, 16, mismatch},
        {"huge", full_bytes, 8 + 6 * 16, std::uint64_t(1) << 40, 16, mismatch},
        {"overflowing", full_bytes, 8 + 6 * 16, (std::uint64_t(1) << 62) + 1, 16, mismatch},
        {"matching but huge without vectors", empty_bytes, 8, std::uint64_t(1) << 20, 4u << 20, too_large},
        {"kept", full_bytes, 8 + 6 * 16, 4, 16, ""},
    };
    for (case_t const& c : cases) {
        std::vector<std::uint8_t> bytes = c.stream;
        // The row size is the second 32-bit number of the stream, and the dimensions are 33 bytes
        // into the header: byte 137 for the full stream, byte 41 for the empty one.
        std::memcpy(bytes.data() + 4, &c.cols, sizeof c.cols);
        std::memcpy(bytes.data() + c.header + 33, &c.dimensions, sizeof c.dimensions);
        std::string const path = directory.path("damaged.quorvex");
        // Mode "wb" empties the file of the case before; closing it ahead of the probe gets the
        // buffered bytes out to the file.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);

        quorvex_init_options_t from_file{}, from_buffer{};
        error = nullptr;
        quorvex_metadata(path.c_str(), &from_file, &error);
        EXPECT_EQ(text(error), c.message) << c.name << " (file)";
        error = nullptr;
        quorvex_metadata_buffer(bytes.data(), bytes.size(), &from_buffer, &error);
        EXPECT_EQ(text(error), c.message) << c.name << " (buffer)";
        EXPECT_EQ(from_file.dimensions, c.dimensions) << c.name << ": the record is filled also on failure";
        EXPECT_EQ(from_buffer.dimensions, c.dimensions) << c.name;
    }
}

TEST(FlatPersistence, CheckFileDigestTellsEachStateAndNamesTheRefusal) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    quorvex_init_options_t const options = cosine_options(4);
    flat_index_t index(&options);
    ASSERT_NO_FATAL_FAILURE(fill_and_save(index, 30, 4, path));
    quorvex_error_t error = nullptr;
    EXPECT_EQ(quorvex_check_file_digest(path.c_str(), &error), quorvex_digest_matches_k);
    EXPECT_EQ(error, nullptr) << error;

    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    // Byte 12 is the start of the second float of the first row. That byte is zero for the values
    // of vector_of on a little-endian machine, so 0x5A makes the contents differ.
    std::fseek(file, 12, SEEK_SET);
    std::fputc(0x5A, file);
    std::fclose(file);
    EXPECT_EQ(quorvex_check_file_digest(path.c_str(), &error), quorvex_digest_mismatch_k);
    EXPECT_NE(std::strstr(text(error).c_str(), "does not match its digest"), nullptr) << text(error);

    struct case_t {
        char const* name;
        char const* digest_text;
        quorvex_digest_state_t state;
        char const* message;
    };
    case_t const cases[] = {
        {"a digest that is not one", "not a digest\n", quorvex_digest_unreadable_k, "cannot be read"},
        {"no digest", nullptr, quorvex_digest_absent_k, nullptr},
    };
    for (case_t const& c : cases) {
        // Clears the digest of the save or of the case before; the second case writes none.
        std::remove((path + ".digest").c_str());
        if (c.digest_text)
            directory.write("index.quorvex.digest", c.digest_text);
        error = nullptr;
        EXPECT_EQ(quorvex_check_file_digest(path.c_str(), &error), c.state) << c.name;
        if (c.message)
            EXPECT_NE(std::strstr(text(error).c_str(), c.message), nullptr) << c.name << ": " << text(error);
        else
            EXPECT_EQ(error, nullptr) << c.name;
    }

    error = nullptr;
    EXPECT_EQ(quorvex_check_file_digest(nullptr, &error), quorvex_digest_not_checked_k);
    EXPECT_EQ(text(error), "Null argument!");
    error = nullptr;
    // The last case left no digest, which would count as absent. A well-formed one is put in place
    // before the index file goes, so that the call has something to compare and fails on reading
    // the file.
    directory.write("index.quorvex.digest", "quorvex digest 1\nxxh64 0123456789abcdef 10\n");
    std::remove(path.c_str());
    EXPECT_EQ(quorvex_check_file_digest(path.c_str(), &error), quorvex_digest_not_checked_k);
    EXPECT_EQ(text(error), std::strerror(ENOENT)) << "a file that cannot be read gives the platform's reason";
}
