/*
 * Checks indexes that are viewed in place, from a file or a caller's buffer, against the same data
 * loaded into memory. The tests save or serialize an index, open it both ways and compare keys,
 * and in the last tests the bits of the distances. Others cover what a view refuses: changes,
 * truncated bytes and files that cannot be mapped. The metadata tests read only the header,
 * through a path and through a buffer, and mark where the two probes differ. Because a view points
 * into its buffer, the bytes have to outlive it.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/dense/index_dense.hpp"
#include "engine/dense/stream_test_support.hpp"
#include "engine/memory/io/scratch_directory.hpp"
#include "random_vectors.hpp"

using namespace stream_test;
using quorvex::memory_mapped_file_t;

namespace {

// Wraps the caller's bytes without copying them, so `bytes` must neither be resized nor destroyed
// while a view uses it. `skip` moves the start and shortens the length by the same amount, and
// must not exceed the size.
memory_mapped_file_t borrowed(bytes_t& bytes, std::size_t skip = 0) {
    return memory_mapped_file_t(reinterpret_cast<std::byte*>(bytes.data()) + skip, bytes.size() - skip);
}

// Takes the file by value and moves it into the view. An empty string means success, so a test can
// compare one result for both outcomes.
std::string view_message(index_t& index, memory_mapped_file_t file) {
    quorvex::serialization_result_t viewed = index.view(std::move(file));
    return message_of(viewed.error);
}

/// Saves `index` as `path`, then loads it into `loaded` and views it in `viewed`.
void save_load_and_view(index_t const& index, std::string const& path, index_t& loaded, index_t& viewed) {
    // A failed ASSERT returns from this helper only. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
    // that they stop as well, instead of searching indexes that were never filled. `loaded` and
    // `viewed` read the same file, so a difference between them comes from the way it was opened.
    quorvex::serialization_result_t saved = index.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");
    quorvex::serialization_result_t load_result = loaded.load(path.c_str());
    ASSERT_EQ(message_of(load_result.error), "");
    ASSERT_EQ(view_message(viewed, memory_mapped_file_t(path.c_str())), "");
}

/// Floats that end where an unreadable page begins: reading one past the
/// last faults in every build, not only under AddressSanitizer.
class guarded_floats_t {
  public:
    // Maps two pages, closes the second and places the floats so that the last one ends at the
    // border. With pages of 4096 bytes and one float, it starts at byte 4092. The floats must fit
    // into the first page.
    explicit guarded_floats_t(std::size_t count) {
        // Protection works on whole pages, whose size depends on the platform, so it is asked for
        // at run time.
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* mapped = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mapped, MAP_FAILED);
        pages_ = static_cast<std::byte*>(mapped);
        // The write access of the first page stays, since the loop below still has to fill the
        // floats.
        EXPECT_EQ(::mprotect(pages_ + page_, page_, PROT_NONE), 0);
        floats_ = reinterpret_cast<float*>(pages_ + page_) - count;
        for (std::size_t i = 0; i != count; ++i)
            floats_[i] = 1.0f + static_cast<float>(i);
    }
    // Releases both pages in one call, the unreadable one included.
    ~guarded_floats_t() { ::munmap(pages_, 2 * page_); }
    // A copy would unmap the same pages a second time.
    guarded_floats_t(guarded_floats_t const&) = delete;
    guarded_floats_t& operator=(guarded_floats_t const&) = delete;

    // Readable for exactly the `count` floats given to the constructor, and only while this object
    // lives.
    float const* data() const noexcept { return floats_; }

  private:
    std::size_t page_ = 0;
    std::byte* pages_ = nullptr;
    float* floats_ = nullptr;
};

} // namespace

// A view must give the answers of a load, refuse changes and save back the very bytes it was
// opened from. Resetting it turns it into an ordinary index again.
TEST(DenseView, ViewOfASavedFileSearchesLikeALoadAndIsImmutable) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    index_t index = make_index(6, quorvex::metric_kind_t::cos_k, {}, 256);
    add_vectors(index, 150);
    // The removal leaves 149 entries and a free slot. It shows that the view honours removed
    // entries and that a free slot does not make an addition possible.
    ASSERT_EQ(index.remove(17).changed_count, 1u);
    index_t loaded, viewed;
    ASSERT_NO_FATAL_FAILURE(save_load_and_view(index, path, loaded, viewed));
    ASSERT_TRUE(viewed.graph()->is_immutable());
    EXPECT_EQ(viewed.size(), 149u);
    EXPECT_FALSE(viewed.contains(17));
    // Steps of 7 give 22 queries, from 0 to 147. Adding 3 shifts each of them to the vector of
    // another number.
    for (std::size_t i = 0; i < 150; i += 7) {
        std::vector<float> const query = vector_of(i + 3, 6);
        EXPECT_EQ(keys_near(viewed, query.data(), 10), keys_near(loaded, query.data(), 10)) << i;
    }
    std::vector<float> const fresh = vector_of(500, 6);
    quorvex::add_result_t added = viewed.add(1000, fresh.data());
    EXPECT_EQ(message_of(added.error), "Can't add to an immutable index") << "also with a free slot";
    quorvex::change_result_t removed = viewed.remove(3);
    EXPECT_EQ(message_of(removed.error), "Can't remove from an immutable index");
    quorvex::change_result_t renamed = viewed.rename(3, 4000);
    // Only asks for some error, as the wording for a refused rename is not fixed here.
    EXPECT_NE(message_of(renamed.error), "");
    EXPECT_EQ(stream_of(viewed), read_file(path)) << "a view saves the bytes it views";

    viewed.reset();
    EXPECT_FALSE(viewed.graph()->is_immutable()) << "reset ends the view";
}

TEST(DenseView, RefusedAdditionsReadNoVector) {
    // The buffer holds one float for an index of 64: an addition that is
    // refused must say so before it reads the vector, also where the stored
    // kind differs and the vector would be converted first.
    struct case_t {
        char const* name;
        quorvex::scalar_kind_t kind;
        std::size_t vectors;
        char const* message;
    } const cases[] = {
        {"a view of ten f32 vectors", quorvex::scalar_kind_t::f32_k, 10, "Can't add to an immutable index"},
        {"a view of ten f16 vectors", quorvex::scalar_kind_t::f16_k, 10, "Can't add to an immutable index"},
        {"a view of ten f64 vectors", quorvex::scalar_kind_t::f64_k, 10, "Can't add to an immutable index"},
        {"an empty f16 stream viewed, nothing reserved", quorvex::scalar_kind_t::f16_k, 0,
         "Reserve capacity ahead of insertions!"},
        {"an empty f64 stream viewed, nothing reserved", quorvex::scalar_kind_t::f64_k, 0,
         "Reserve capacity ahead of insertions!"},
    };
    // The index expects 64 floats and gets one, so reading a second float hits the closed page and
    // ends the test.
    guarded_floats_t const short_vector(1);
    for (case_t const& c : cases) {
        index_t made = make_index(64, quorvex::metric_kind_t::cos_k, {}, 64, c.kind);
        // With 0 vectors the stream is empty. Its view is then not immutable, and the addition is
        // refused for lack of reserved capacity instead.
        add_vectors(made, c.vectors);
        // Declared before `viewed`, and so destroyed after it, because the view reads from these
        // bytes.
        bytes_t stream = stream_of(made);
        index_t viewed;
        ASSERT_EQ(view_message(viewed, borrowed(stream)), "") << c.name;
        quorvex::add_result_t added = viewed.add(5000, short_vector.data());
        EXPECT_EQ(message_of(added.error), c.message) << c.name;
        EXPECT_FALSE(viewed.contains(5000)) << c.name;
    }
}

// The same stream is viewed at four starting positions and must answer like the index it came
// from.
TEST(DenseView, NothingIsCopiedAndUnalignedBuffersWork) {
    index_t index = make_index(5, quorvex::metric_kind_t::l2sq_k, {}, 128);
    add_vectors(index, 60);
    bytes_t const stream = stream_of(index);
    // Puts 0 to 3 bytes in front of the stream. With 1, 2 or 3 the 4-byte floats no longer lie on
    // 4-byte borders, so the view cannot rely on aligned reads.
    for (std::size_t skew = 0; skew != 4; ++skew) {
        bytes_t bytes(skew, 0);
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        index_t viewed;
        ASSERT_EQ(view_message(viewed, borrowed(bytes, skew)), "") << skew;
        std::byte const* const first = reinterpret_cast<std::byte const*>(bytes.data());
        std::byte const* const last = first + bytes.size();
        // An address inside the buffer proves that the record was not copied. Node 7 stands for
        // the rest.
        std::byte const* const record = viewed.graph()->node_at(7).data();
        EXPECT_TRUE(record >= first && record < last) << "node records point into the buffer";
        for (std::size_t i = 0; i < 60; i += 11) {
            std::vector<float> const query = vector_of(i, 5);
            EXPECT_EQ(keys_near(viewed, query.data(), 5), keys_near(index, query.data(), 5)) << skew;
            // `get` must return the stored floats exactly, which works here because the index uses
            // l2sq and the values compare equal to those of `vector_of`.
            std::vector<float> got(5);
            ASSERT_EQ(viewed.get(i, got.data()), 1u);
            EXPECT_EQ(got, query);
        }
    }
}

// Each buffer stops at a different part of the stream, and the message shows which size check
// caught it.
TEST(DenseView, BytesThatEndTooEarly) {
    index_t index = make_index(4);
    add_vectors(index, 3);
    bytes_t const good = stream_of(index);
    // Claims 1000 rows of 16 bytes, which is 16000 bytes of vectors, in a buffer of 100. The
    // header would lie far behind its end.
    bytes_t claims(100, 0);
    write_at<std::uint32_t>(claims, 0, 1000);
    write_at<std::uint32_t>(claims, 4, 16);
    // The two matrix dimensions take 4 bytes each, so 5 bytes cannot hold both.
    bytes_t five(5, 1);
    bytes_t cut(good.begin(), good.end() - 1);
    // Keeps one byte of the table of levels, half of the first 2-byte entry.
    bytes_t levels_cut(good.begin(), good.begin() + layout_t(good).levels + 1);
    struct case_t {
        char const* name;
        bytes_t* bytes;
        char const* message;
    };
    case_t cases[] = {
        {"1000 rows claimed", &claims, "File is corrupted and lacks a header"},
        {"5 bytes", &five, "File is corrupted and lacks matrix dimensions"},
        {"last node cut", &cut, "File is corrupted and can't fit all the nodes"},
        {"levels cut", &levels_cut, "File is corrupted and can't fit all the nodes"},
    };
    for (case_t& c : cases) {
        index_t viewed;
        EXPECT_EQ(view_message(viewed, borrowed(*c.bytes)), c.message) << c.name;
    }
}

// A stream without entries leaves nothing to protect, so its view accepts additions like a new
// index.
TEST(DenseView, EmptyStreamViewsAsAnOrdinaryEmptyIndex) {
    bytes_t bytes = stream_of(make_index(4));
    index_t viewed;
    ASSERT_EQ(view_message(viewed, borrowed(bytes)), "");
    EXPECT_FALSE(viewed.graph()->is_immutable());
    // Has to come before `add`, which refuses to work on a view with no reserved capacity.
    ASSERT_TRUE(viewed.try_reserve({4, 1, 1}));
    std::vector<float> const values = vector_of(0, 4);
    quorvex::add_result_t added = viewed.add(1, values.data());
    EXPECT_EQ(message_of(added.error), "");
}

// A file that cannot be opened or mapped shows up as the error of `view`. The first path names a
// file that was never created; the second exists but has no bytes, and a mapping of length zero
// fails.
TEST(DenseView, NamedFileFailures) {
    scratch_directory_t directory;
    index_t viewed;
    EXPECT_EQ(view_message(viewed, memory_mapped_file_t(directory.path("absent").c_str())), std::string("Opening file failed! (") + std::strerror(ENOENT) + ")");
    std::string const empty = directory.write("empty", "");
    EXPECT_EQ(view_message(viewed, memory_mapped_file_t(empty.c_str())), "Mapping file failed!");
}

TEST(DenseMetadata, ProbesOfSavedFilesAndBuffers) {
    scratch_directory_t directory;
    quorvex::index_dense_config_t config;
    // Set so that the header's `multi` field must come out as 1.
    config.multi = true;
    index_t index = make_index(128, quorvex::metric_kind_t::cos_k, config);
    add_vectors(index, 3);
    std::string const path = directory.path("index.quorvex");
    quorvex::serialization_result_t saved = index.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");
    bytes_t bytes = read_file(path);

    quorvex::index_dense_metadata_result_t from_file = quorvex::index_dense_metadata_from_path(path.c_str());
    quorvex::index_dense_metadata_result_t from_buffer = quorvex::index_dense_metadata_from_buffer(borrowed(bytes));
    // Both probes go through the same checks, so they must agree on each field.
    for (quorvex::index_dense_metadata_result_t* probed : {&from_file, &from_buffer}) {
        ASSERT_EQ(message_of(probed->error), "");
        EXPECT_FALSE(probed->serialization.vectors_excluded);
        EXPECT_FALSE(probed->serialization.wide_dimensions);
        EXPECT_TRUE(probed->header.has_magic());
        EXPECT_EQ(probed->header.version_major, 2);
        EXPECT_EQ(probed->header.version_minor, 23);
        EXPECT_EQ(probed->header.version_patch, 0);
        EXPECT_EQ(probed->header.metric_kind, quorvex::metric_kind_t::cos_k);
        EXPECT_EQ(probed->header.scalar_kind, static_cast<std::uint8_t>(quorvex::scalar_kind_t::f32_k));
        EXPECT_EQ(probed->header.dimensions, 128u);
        EXPECT_EQ(probed->header.multi, 1);
    }
    // The header refers to bytes held by the result itself. A move that kept pointing at the old
    // object would fail here. `from_file` is not used after this.
    quorvex::index_dense_metadata_result_t moved(std::move(from_file));
    EXPECT_EQ(moved.header.dimensions, 128u) << "a moved result views its own bytes";
}

// The header can lie at the start, behind 32-bit counts or behind 64-bit ones. The probes have to
// find out which, with no hint from the caller.
TEST(DenseMetadata, WhereTheHeaderLies) {
    scratch_directory_t directory;
    bytes_t const stream = stream_of(make_index(4));
    std::size_t const header = layout_t(stream).header;
    // Starts at the header, as in a stream saved without its vectors.
    bytes_t excluded(stream.begin() + header, stream.end());
    // Replaces the two 4-byte counts with two of 8 bytes: 0 rows, then 16 bytes per row, which is
    // 4 floats. The rest is taken from byte 8, right after the old counts.
    bytes_t wide(16, 0);
    write_at<std::uint64_t>(wide, 8, 16);
    wide.insert(wide.end(), stream.begin() + 8, stream.end());
    struct case_t {
        char const* name;
        bytes_t bytes;
        bool vectors_excluded, wide_dimensions;
    };
    case_t const cases[] = {{"header first", excluded, true, false}, {"64-bit counts", wide, false, true}};
    for (case_t const& c : cases) {
        std::string const path = directory.write(c.name, std::string(c.bytes.begin(), c.bytes.end()));
        // A copy, because the cases are const and `borrowed` needs bytes it can take by non-const
        // reference.
        bytes_t bytes = c.bytes;
        quorvex::index_dense_metadata_result_t from_file = quorvex::index_dense_metadata_from_path(path.c_str());
        quorvex::index_dense_metadata_result_t from_buffer = quorvex::index_dense_metadata_from_buffer(borrowed(bytes));
        for (quorvex::index_dense_metadata_result_t* probed : {&from_file, &from_buffer}) {
            EXPECT_EQ(message_of(probed->error), "") << c.name;
            EXPECT_EQ(probed->serialization.vectors_excluded, c.vectors_excluded) << c.name;
            EXPECT_EQ(probed->serialization.wide_dimensions, c.wide_dimensions) << c.name;
            EXPECT_EQ(probed->header.dimensions, 4u) << c.name;
        }
    }
    index_t viewed;
    bytes_t wide_copy = wide;
    // A view, unlike a probe, is told here that the counts are 64-bit; the second flag says so.
    quorvex::serialization_result_t wide_view =
        viewed.view(borrowed(wide_copy), 0, {false, true});
    EXPECT_EQ(message_of(wide_view.error), "") << "64-bit counts view with their flag";
}

// Covers input that is foreign, too short or absent, and one where the two probes answer
// differently.
TEST(DenseMetadata, RefusedProbes) {
    scratch_directory_t directory;
    bytes_t const stream = stream_of(make_index(4));
    std::size_t const header = layout_t(stream).header;
    // Exactly the 64 bytes of the header and nothing behind them.
    std::string const header_only(stream.begin() + header, stream.begin() + header + 64);
    // Long enough for each place where a header could lie, so the refusal comes from the content
    // and not from the length.
    std::string const text_path = directory.write("text", std::string(200, 'a'));
    std::string const short_path = directory.write("short", "quorvex");
    std::string const header_path = directory.write("header", header_only);

    quorvex::index_dense_metadata_result_t text = quorvex::index_dense_metadata_from_path(text_path.c_str());
    EXPECT_EQ(message_of(text.error), "Not a dense Quorvex index!");
    quorvex::index_dense_metadata_result_t shortened = quorvex::index_dense_metadata_from_path(short_path.c_str());
    EXPECT_EQ(message_of(shortened.error), "End of file reached!");
    quorvex::index_dense_metadata_result_t absent =
        quorvex::index_dense_metadata_from_path(directory.path("absent").c_str());
    // The probe returns the bare system message, without the prefix that `view` puts in front of
    // it.
    EXPECT_EQ(message_of(absent.error), std::strerror(ENOENT));

    quorvex::index_dense_metadata_result_t header_file = quorvex::index_dense_metadata_from_path(header_path.c_str());
    EXPECT_EQ(message_of(header_file.error), "") << "64 header bytes probe as a file";
    EXPECT_TRUE(header_file.serialization.vectors_excluded);
    bytes_t header_bytes(header_only.begin(), header_only.end());
    // The same 64 bytes are refused as a buffer, so a caller holding just a header cannot swap one
    // probe for the other.
    quorvex::index_dense_metadata_result_t header_buffer =
        quorvex::index_dense_metadata_from_buffer(borrowed(header_bytes));
    EXPECT_EQ(message_of(header_buffer.error), "End of file reached!") << "but not as a buffer";
}

// Writes 5 into two header fields: the 2-byte minor version at offset 9 and the scalar kind at
// offset 14. The probes must report minor version 10 and f32, values that were not written, which
// shows that the header is converted while it is read.
TEST(DenseMetadata, OldKindCodesAreRemappedByBothProbes) {
    scratch_directory_t directory;
    bytes_t bytes = stream_of(make_index(4));
    std::size_t const header = layout_t(bytes).header;
    write_at<std::uint16_t>(bytes, header + 9, 5);
    bytes[header + 14] = 5;
    std::string const path = directory.write("old", std::string(bytes.begin(), bytes.end()));
    quorvex::index_dense_metadata_result_t from_file = quorvex::index_dense_metadata_from_path(path.c_str());
    quorvex::index_dense_metadata_result_t from_buffer = quorvex::index_dense_metadata_from_buffer(borrowed(bytes));
    ASSERT_EQ(message_of(from_file.error), "");
    ASSERT_EQ(message_of(from_buffer.error), "");
    // Checked for the file and for the buffer separately, since a conversion made in one probe
    // alone would leave the other with the old code.
    EXPECT_EQ(from_file.header.scalar_kind, static_cast<std::uint8_t>(quorvex::scalar_kind_t::f32_k));
    EXPECT_EQ(from_file.header.version_minor, 10);
    EXPECT_EQ(from_buffer.header.scalar_kind, static_cast<std::uint8_t>(quorvex::scalar_kind_t::f32_k));
    EXPECT_EQ(from_buffer.header.version_minor, 10);
}

// Compares a view and a load over two metrics, two traversals and two expansions, with 50 queries
// for each combination. Equal keys are not enough; the distances must match in their bits.
TEST(DenseView, AViewAnswersAsTheLoadedIndexToTheBit) {
    constexpr std::size_t dims = 24, count = 4000;
    std::vector<float> const rows = test_support::random_vectors(count, dims, 61);
    // A different seed from the rows, so the queries are not copies of stored vectors.
    std::vector<float> const queries = test_support::random_vectors(50, dims, 62);
    for (quorvex::metric_kind_t metric : {quorvex::metric_kind_t::l2sq_k, quorvex::metric_kind_t::cos_k}) {
        scratch_directory_t directory;
        std::string const path = directory.path("index.quorvex");
        index_t index = make_index(dims, metric, {}, count);
        for (std::size_t i = 0; i != count; ++i)
            ASSERT_FALSE(index.add(i, rows.data() + i * dims).error);
        index_t loaded, viewed;
        ASSERT_NO_FATAL_FAILURE(save_load_and_view(index, path, loaded, viewed));
        for (quorvex::traversal_t traversal : {quorvex::traversal_t::exact_k, quorvex::traversal_t::sq8_k}) {
            // The traversal is switched on both indexes before the searches; changing only one
            // would compare different methods.
            ASSERT_FALSE(loaded.change_traversal(traversal));
            ASSERT_FALSE(viewed.change_traversal(traversal));
            for (std::size_t expansion : {10, 100}) {
                quorvex::search_options_t const options{expansion, 0};
                for (std::size_t q = 0; q != 50; ++q) {
                    // The queries lie in one flat array, so number 2 starts at float 48.
                    float const* query = queries.data() + q * dims;
                    index_t::search_result_t from_view = viewed.search(query, 10, options);
                    index_t::search_result_t from_load = loaded.search(query, 10, options);
                    ASSERT_FALSE(from_view.error);
                    ASSERT_FALSE(from_load.error);
                    // Ten places, as many as the search is asked for, so `dump_to` cannot write
                    // past them.
                    std::uint64_t view_keys[10], load_keys[10];
                    float view_distances[10], load_distances[10];
                    std::size_t const found = from_view.dump_to(view_keys, view_distances);
                    ASSERT_EQ(found, from_load.dump_to(load_keys, load_distances));
                    EXPECT_EQ(std::memcmp(view_keys, load_keys, found * sizeof(std::uint64_t)), 0) << q;
                    // Comparing bytes is stricter than comparing floats, as it tells 0.0 from
                    // -0.0. Only the first `found` entries are compared, because the others were
                    // never written.
                    EXPECT_EQ(std::memcmp(view_distances, load_distances, found * sizeof(float)), 0) << q;
                }
            }
        }
    }
}

TEST(DenseView, ThreadsFirstMeetingACosineViewsVectorsAnswerAsTheLoadedIndex) {
    // A view sums each vector's squares when a search first measures it, so
    // opening reads no vector; threads that race to sum one keep its bits.
    constexpr std::size_t dims = 24, count = 3000, threads = 4, queries = 40;
    // Stored rows and queries again come from different seeds.
    std::vector<float> const rows = test_support::random_vectors(count, dims, 71);
    std::vector<float> const asked = test_support::random_vectors(queries, dims, 72);
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    index_t index = make_index(dims, quorvex::metric_kind_t::cos_k, {}, count);
    for (std::size_t i = 0; i != count; ++i)
        ASSERT_FALSE(index.add(i, rows.data() + i * dims).error);
    index_t loaded, viewed;
    ASSERT_NO_FATAL_FAILURE(save_load_and_view(index, path, loaded, viewed));
    // Makes room for four threads at once before they start. The number of entries stays at 3000.
    ASSERT_TRUE(viewed.try_reserve({count, threads, threads}));

    // Plain arrays, so that the answers outlive the search result they were copied from.
    struct answer_t {
        std::uint64_t keys[10];
        float distances[10];
        std::size_t found = 0;
    };
    // Called by several threads at the same time. It writes only to its own locals and shares
    // nothing but the index and the read-only queries.
    auto const answer = [&](index_t const& from, std::size_t q) {
        answer_t result;
        index_t::search_result_t found = from.search(asked.data() + q * dims, 10, quorvex::search_options_t{40, 0});
        EXPECT_FALSE(found.error);
        result.found = found.dump_to(result.keys, result.distances);
        return result;
    };
    // Sized in full before the threads start, so nothing is reallocated while they run, and each
    // thread writes only to its own row.
    std::vector<std::vector<answer_t>> answers(threads, std::vector<answer_t>(queries));
    std::vector<std::thread> workers;
    // The threads all ask the same queries in the same order, which makes them likely to meet the
    // same unmeasured vectors together. `t` is captured by value because the loop goes on changing
    // it.
    for (std::size_t t = 0; t != threads; ++t)
        workers.emplace_back([&, t] {
            for (std::size_t q = 0; q != queries; ++q)
                answers[t][q] = answer(viewed, q);
        });
    // The answers may be read only after the joins, which also order the threads' writes before
    // the comparison.
    for (std::thread& worker : workers)
        worker.join();
    for (std::size_t q = 0; q != queries; ++q) {
        // The loaded index is searched by this thread alone, so its answers are free of any race
        // and serve as the reference for all four threads.
        answer_t const expected = answer(loaded, q);
        for (std::size_t t = 0; t != threads; ++t) {
            answer_t const& got = answers[t][q];
            ASSERT_EQ(got.found, expected.found) << "thread " << t << ", query " << q;
            EXPECT_EQ(std::memcmp(got.keys, expected.keys, got.found * sizeof(std::uint64_t)), 0) << t << ", " << q;
            EXPECT_EQ(std::memcmp(got.distances, expected.distances, got.found * sizeof(float)), 0) << t << ", " << q;
        }
    }
}
