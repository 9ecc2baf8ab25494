#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/dense/index_dense.hpp"

// Drives every reader of saved streams over bytes from anywhere: load from a
// buffer (into a shell and into a made index), view of a buffer (aligned and
// not), header probing, each followed by searches, and on a loaded index a
// save, a reload and a few additions. Shared by the fuzzer and by the test
// that replays its corpus, so that both run the same calls.

namespace stream_exercise {

namespace quorvex = ostra::quorvex;
using index_t = quorvex::index_dense_gt<>;

/// Queries larger than this are not built: searching them proves nothing more.
inline constexpr std::size_t widest_query = 1 << 16;

/// `expect(condition, what)` is called for every property that must hold.
template <typename expect_at> void check_refusal(quorvex::error_t& error, expect_at& expect) {
    char const* message = error.release();
    expect(message == nullptr || message[0] != '\0', "a refusal carries a message");
}

template <typename expect_at> void search_a_little(index_t const& index, expect_at& expect) {
    std::size_t const dimensions = index.dimensions();
    if (dimensions > widest_query)
        return;
    std::vector<float> query(dimensions ? dimensions : 1);
    for (std::size_t round = 0; round != 3; ++round) {
        for (std::size_t d = 0; d != query.size(); ++d)
            query[d] = static_cast<float>((d * 31 + round * 7) % 11) - 5.0f;
        index_t::search_result_t found = index.search(query.data(), 5);
        check_refusal(found.error, expect);
        std::uint64_t keys[5];
        float distances[5];
        expect(found.dump_to(keys, distances) <= 5, "a search stays within k");
        for (std::size_t i = 0; i != found.size(); ++i)
            (void)index.contains(found.key(i));
    }
    std::vector<float> vector(query.size() * 2);
    (void)index.get(0, vector.data(), 2);
    (void)index.count(1);
}

template <typename expect_at> void add_a_little(index_t& index, expect_at& expect) {
    std::size_t const dimensions = index.dimensions();
    if (dimensions > widest_query || !index.has_metric())
        return;
    if (!index.try_reserve({index.size() + 4, 1, 1}))
        return;
    std::vector<float> vector(dimensions ? dimensions : 1);
    for (std::uint64_t key = 0; key != 2; ++key) {
        for (std::size_t d = 0; d != vector.size(); ++d)
            vector[d] = static_cast<float>((d + key * 5) % 7) - 3.0f;
        quorvex::add_result_t added = index.add(0xABC0 + key, vector.data());
        check_refusal(added.error, expect);
    }
    search_a_little(index, expect);
}

template <typename expect_at> void after_load(index_t& index, expect_at& expect) {
    // Whatever a load accepts, the walk of a verification reads only inside it.
    quorvex::verification_result_t verified = index.verify(nullptr, [](quorvex::fault_t const&) noexcept {});
    check_refusal(verified.error, expect);
    search_a_little(index, expect);
    std::vector<std::uint8_t> saved(index.serialized_length());
    quorvex::serialization_result_t written = index.save_to_buffer(saved.data(), saved.size());
    expect(!written.error, "a loaded index saves into its serialized length");
    written.error.release();
    index_t again;
    quorvex::serialization_result_t reloaded = again.load_from_buffer(saved.data(), saved.size());
    expect(!reloaded.error, "what a loaded index saves loads again");
    reloaded.error.release();
    add_a_little(index, expect);
}

template <typename expect_at> void exercise(std::uint8_t const* data, std::size_t size, expect_at&& expect) {
    {
        index_t shell;
        quorvex::serialization_result_t loaded = shell.load_from_buffer(data, size);
        bool const ok = !loaded.error;
        check_refusal(loaded.error, expect);
        if (ok)
            after_load(shell, expect);
    }
    {
        index_t::state_result_t made = index_t::make(
            quorvex::metric_punned_t::builtin(8, quorvex::metric_kind_t::cos_k, quorvex::scalar_kind_t::f32_k), {});
        made.error.release();
        index_t index = std::move(made.index);
        (void)index.try_reserve({16, 2, 2});
        quorvex::serialization_result_t loaded = index.load_from_buffer(data, size);
        bool const ok = !loaded.error;
        check_refusal(loaded.error, expect);
        if (ok)
            after_load(index, expect);
    }
    // Views borrow the bytes: a copy at an 8-byte boundary and one past it.
    for (std::size_t skew : {std::size_t(0), std::size_t(1)}) {
        std::vector<std::uint64_t> storage(size / 8 + 2);
        std::byte* const start = reinterpret_cast<std::byte*>(storage.data()) + skew;
        if (size)
            std::memcpy(start, data, size);
        index_t viewer;
        quorvex::serialization_result_t viewed = viewer.view(quorvex::memory_mapped_file_t(start, size));
        bool const ok = !viewed.error;
        check_refusal(viewed.error, expect);
        if (ok) {
            search_a_little(viewer, expect);
            std::size_t const dimensions = viewer.dimensions();
            if (dimensions <= widest_query) {
                std::vector<float> vector(dimensions ? dimensions : 1);
                quorvex::add_result_t refused = viewer.add(1, vector.data());
                check_refusal(refused.error, expect);
            }
        }
    }
    {
        std::vector<std::uint8_t> copy(data, data + size);
        quorvex::index_dense_metadata_result_t probed = quorvex::index_dense_metadata_from_buffer(
            quorvex::memory_mapped_file_t(reinterpret_cast<std::byte*>(copy.data()), copy.size()));
        check_refusal(probed.error, expect);
        (void)static_cast<std::uint64_t>(probed.header.dimensions);
    }
}

} // namespace stream_exercise
