/*
 * Builds small indexes of 40 vectors, damages them in memory or in their saved bytes, and compares
 * what `verify` reports with an exact, ordered list of faults. The saved form is a stream file
 * plus a digest in a second file named with the suffix ".digest". Tests on files damage the bytes
 * after `save`, so the digest beside them still describes the undamaged file. They then try the
 * file with and without that digest, since loading, viewing and verifying each treat it
 * differently. One test stops a save halfway in a forked child and loads what is left.
 */
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/dense/dense_verification.hpp"
#include "engine/dense/index_dense.hpp"
#include "engine/dense/stream_test_support.hpp"
#include "engine/graph/index_testing.hpp"
#include "engine/memory/io/digest_file_testing.hpp"
#include "engine/memory/io/scratch_directory.hpp"

using namespace stream_test;

namespace {

using quorvex::fault_kind_t;
using quorvex::fault_t;

// Slots run from 0 to 39, and the cases below name slots such as 5, 9 and 12 directly, so a
// smaller count would put them out of range.
constexpr std::size_t dimensions_ = 8;
constexpr std::size_t count_ = 40;

/// 40 vectors, connectivity 4 (8 links on the base level).
index_t make_walked_index() {
    quorvex::index_dense_config_t config;
    config.connectivity = 4;
    index_t index = make_index(dimensions_, quorvex::metric_kind_t::cos_k, config);
    add_vectors(index, count_);
    return index;
}

// Runs `verify` with a callback that collects each fault, then checks that the walk itself raised
// no error and that its own count equals the number of callbacks. Both checks are non-fatal, so
// the caller still gets the list. `digest` is written only when the caller passes a pointer.
std::vector<fault_t> faults_of(index_t const& index, char const* path = nullptr,
                               quorvex::digest_check_t* digest = nullptr) {
    std::vector<fault_t> faults;
    // The callback is noexcept, so a failed allocation inside `push_back` would end the process
    // rather than unwind through the walk.
    quorvex::verification_result_t result =
        index.verify(path, [&](fault_t const& fault) noexcept { faults.push_back(fault); });
    EXPECT_EQ(message_of(result.error), "");
    EXPECT_EQ(result.faults, faults.size());
    if (digest)
        *digest = result.digest;
    return faults;
}

// Used only in failure messages. The kind is printed as its integer, in the order kind, slot,
// level, other, which is also the order of the braces in the expected lists.
std::string describe(std::vector<fault_t> const& faults) {
    std::string text;
    for (fault_t const& fault : faults)
        text += "{" + std::to_string(static_cast<int>(fault.kind)) + ", " + std::to_string(fault.slot) + ", " +
                std::to_string(fault.level) + ", " + std::to_string(fault.other) + "} ";
    return text;
}

// Compares position by position, so an expected list has to be in the order in which `verify`
// reports. The same faults in another order count as a difference.
bool same_faults(std::vector<fault_t> const& found, std::vector<fault_t> const& expected) {
    if (found.size() != expected.size())
        return false;
    for (std::size_t i = 0; i != found.size(); ++i)
        if (found[i].kind != expected[i].kind || found[i].slot != expected[i].slot ||
            found[i].level != expected[i].level || found[i].other != expected[i].other)
            return false;
    return true;
}

/// The first node of `index` above level 0 other than the entry node, and one
/// only on level 0.
std::uint32_t upper_node(index_t const& index) {
    // Level 1 or higher guarantees that the node has a list on level 1 to edit. The entry node is
    // skipped because a walk starts there, so cutting the links to it would not hide it.
    auto const& graph = *index.graph();
    for (std::uint32_t slot = 0; slot != graph.size(); ++slot)
        if (graph.node_at(slot).level() >= 1 && slot != graph.entry_slot())
            return slot;
    ADD_FAILURE() << "no node above level 0";
    // The failure is already recorded and does not stop the test; slot 0 only gives the caller a
    // valid node to go on with.
    return 0;
}

// Such a node has no list on level 1, so a link to it from there is a fault, and links to it can
// only be rightly held by lists of level 0.
std::uint32_t base_node(index_t const& index) {
    auto const& graph = *index.graph();
    for (std::uint32_t slot = 0; slot != graph.size(); ++slot)
        if (graph.node_at(slot).level() == 0)
            return slot;
    ADD_FAILURE() << "no node on level 0 alone";
    return 0;
}

/// Removes every link to `cut` on `level`, so that no walk reaches it there.
void cut_links_to(index_t& index, std::uint32_t cut, quorvex::level_t level) {
    // Compacts each list in place: links other than `cut` move forward in their old order. `kept`
    // never exceeds `i`, so no link is overwritten before it is read. With `cut` 7, the list 3, 7,
    // 9 becomes 3, 9 with size 2. The lists of `cut` itself stay as they are.
    auto const& graph = *index.graph();
    for (std::uint32_t slot = 0; slot != graph.size(); ++slot) {
        auto const node = graph.node_at(slot);
        // A node has no list above its own level, so asking for one here would read something
        // else.
        if (node.level() < level)
            continue;
        auto const list = graph.neighbours(node, level);
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i != list.size(); ++i)
            if (list[i] != cut)
                list.set(kept++, list[i]);
        // Without the new size the old tail would still count: 3, 7, 9 would end as 3, 9, 9, a
        // repeated link.
        list.set_size(kept);
    }
}

/// Saves `index` as the file "index.quorvex" of `directory`; returns its path.
std::string saved_file(scratch_directory_t& directory, index_t const& index) {
    // Saving also writes the digest file beside this path, which the callers read, remove or leave
    // out of date on purpose.
    std::string path = directory.path("index.quorvex");
    quorvex::serialization_result_t saved = index.save(path.c_str());
    EXPECT_EQ(message_of(saved.error), "");
    return path;
}

/// Offset of the record of `slot` in a saved stream.
std::size_t record_offset(bytes_t const& bytes, std::size_t slot, index_t const& index) {
    // Node records have no fixed size, as it depends on the level, so the offset is the sum of the
    // records before it. For slot 5 the levels of slots 0 to 4 are read from the stream's table,
    // two bytes each. `index` supplies the size rule and must have the configuration of the index
    // that was saved.
    layout_t const layout(bytes);
    std::size_t offset = layout.nodes;
    for (std::size_t before = 0; before != slot; ++before)
        offset += index.graph()->node_bytes(read_at<std::int16_t>(bytes, layout.levels + 2 * before));
    return offset;
}

} // namespace

// The baseline for the other tests: an undamaged index shows no faults, before and after a
// removal. Without a file there is nothing to compare a digest with, hence `not_checked_k`.
TEST(DenseVerification, AWholeIndexHasNoFaults) {
    index_t index = make_walked_index();
    EXPECT_TRUE(faults_of(index).empty());
    // A second walk, because `faults_of` hands back only the faults and the digest state, not the
    // unreachable counts.
    quorvex::verification_result_t walked = index.verify(nullptr, [](fault_t const&) noexcept {});
    EXPECT_EQ(walked.unreachable, 0u);
    EXPECT_EQ(walked.unreachable_base, 0u);
    quorvex::change_result_t removed = index.remove(3);
    ASSERT_EQ(removed.changed_count, 1u);
    quorvex::digest_check_t digest;
    EXPECT_TRUE(faults_of(index, nullptr, &digest).empty()) << "a removed entry is no fault";
    EXPECT_EQ(digest, quorvex::digest_check_t::not_checked_k);
}

// Each case makes one edit and returns the full list of faults it must cause. The list is computed
// by the case itself since slots and neighbours are looked up in the index at hand. An extra fault
// fails the case just as a missing one does.
TEST(DenseVerification, TheWalkFindsEveryFaultOfTheGraphAndTheKeys) {
    struct fault_case_t {
        char const* name;
        /// Damages the index in memory and returns the faults it must show.
        std::function<std::vector<fault_t>(index_t&)> damage;
    };
    // The largest 64-bit key. A node given this key is counted as removed, which the last case
    // uses without going through `remove`.
    std::uint64_t const removed_key = std::numeric_limits<std::uint64_t>::max();
    fault_case_t const cases[] = {
        {"self link",
         [](index_t& index) {
             // Overwriting a link takes one incoming link from the node it named. No unreachable
             // fault is expected, so the case counts on that node being linked from elsewhere too.
             auto const list = index.graph()->neighbours(index.graph()->node_at(5), 0);
             list.set(0, 5);
             return std::vector<fault_t>{{fault_kind_t::self_link_k, 5, 0, 5}};
         }},
        {"repeated link",
         [](index_t& index) {
             // The second link becomes a copy of the first. The first is untouched, so `list[0]`
             // still gives the slot that the fault must name.
             auto const list = index.graph()->neighbours(index.graph()->node_at(5), 0);
             list.set(1, list[0]);
             return std::vector<fault_t>{{fault_kind_t::repeated_link_k, 5, 0, list[0]}};
         }},
        {"link past the last node",
         [](index_t& index) {
             // Slot 43 does not exist among slots 0 to 39. The fault names the link's value, not
             // its position 2 in the list.
             index.graph()->neighbours(index.graph()->node_at(6), 0).set(2, count_ + 3);
             return std::vector<fault_t>{{fault_kind_t::link_range_k, 6, 0, count_ + 3}};
         }},
        {"link to a node not on the level",
         [](index_t& index) {
             // `lower` is a valid slot, so the range check passes and only its level, 0, is wrong
             // for a list on level 1.
             std::uint32_t const upper = upper_node(index), lower = base_node(index);
             auto const list = index.graph()->neighbours(index.graph()->node_at(upper), 1);
             EXPECT_GE(list.size(), 1u);
             list.set(0, lower);
             return std::vector<fault_t>{{fault_kind_t::link_level_k, upper, 1, lower}};
         }},
        {"overfull list",
         [](index_t& index) {
             // The base list holds 8 links at most, so 9 is the smallest size that is too large.
             // Only the size is written; the fault carries it as `other`.
             index.graph()->neighbours(index.graph()->node_at(7), 0).set_size(9);
             return std::vector<fault_t>{{fault_kind_t::overfull_list_k, 7, 0, 9}};
         }},
        {"negative level",
         [](index_t& index) {
             // One edit here causes many faults: one for the node itself and one for each link
             // that still leads to it.
             auto const& graph = *index.graph();
             std::uint32_t const lower = base_node(index);
             graph.node_at(lower).set_level(-1);
             // Its node has no lists now, and every link to it names a node
             // not on the link's level.
             std::vector<fault_t> expected;
             // Goes through the slots in ascending order because the faults are expected in that
             // order, with the node's own fault standing at its slot's place among them. Scanning
             // level 0 is enough, as the node was on no higher level.
             for (std::uint32_t slot = 0; slot != graph.size(); ++slot) {
                 if (slot == lower) {
                     expected.push_back({fault_kind_t::level_k, lower, -1, 0});
                     continue;
                 }
                 auto const list = graph.neighbours(graph.node_at(slot), 0);
                 for (std::uint32_t i = 0; i != list.size(); ++i)
                     if (list[i] == lower)
                         expected.push_back({fault_kind_t::link_level_k, slot, 0, lower});
             }
             // More than one fault means that at least one link to the node existed; otherwise the
             // link part of the case would test nothing.
             EXPECT_GT(expected.size(), 1u);
             return expected;
         }},
        {"entry node below the top level",
         [](index_t& index) {
             // `graph()` gives read access only, so the cast is needed to publish a new entry
             // point. The top level is kept while the slot named has level 0, which is the
             // contradiction to be found. No unreachable faults are expected along with it.
             auto& graph = const_cast<index_t::graph_t&>(*index.graph());
             std::uint32_t const lower = base_node(index);
             quorvex::detail::index_internals_gt<index_t::graph_t>::publish_entry_point(graph, graph.top_level(),
                                                                                        lower);
             return std::vector<fault_t>{{fault_kind_t::entry_k, lower, -1, 0}};
         }},
        {"node no link leads to on level 0",
         [](index_t& index) {
             // The node keeps its own links but nothing leads to it. Expecting a single fault
             // means that the other 39 nodes must stay reachable without passing through it.
             std::uint32_t const lower = base_node(index);
             cut_links_to(index, lower, 0);
             return std::vector<fault_t>{{fault_kind_t::unreachable_k, lower, 0, 0}};
         }},
        {"node no link leads to on level 1 only",
         [](index_t& index) {
             // The links to it on level 0 stay, so the node is missing on level 1 alone and is
             // reported once, with that level.
             std::uint32_t const upper = upper_node(index);
             cut_links_to(index, upper, 1);
             return std::vector<fault_t>{{fault_kind_t::unreachable_k, upper, 1, 0}};
         }},
        {"repeated key",
         [](index_t& index) {
             // One edit gives two faults: the key occurs twice, and it does not lead to slot 9.
             // When the same edit is made in a file before loading, only the first appears, as a
             // later test expects.
             index.graph()->node_at(9).set_key(index.graph()->node_at(4).key());
             return std::vector<fault_t>{{fault_kind_t::repeated_key_k, 9, -1, 4},
                                         {fault_kind_t::unindexed_key_k, 9, -1, 4}};
         }},
        {"removed without being freed",
         [&](index_t& index) {
             // In a count fault, `slot` holds what the walk counted and `other` what is recorded.
             // Here 39 live entries stand against 40 and 1 removed entry against 0; the third
             // fault has the same numbers as the first.
             index.graph()->node_at(11).set_key(removed_key);
             return std::vector<fault_t>{{fault_kind_t::count_k, count_ - 1, -1, count_},
                                         {fault_kind_t::count_k, 1, -1, 0},
                                         {fault_kind_t::count_k, count_ - 1, -1, count_}};
         }},
    };
    // A fresh index for each case keeps the damage of one from showing up in the next.
    for (fault_case_t const& test : cases) {
        index_t index = make_walked_index();
        std::vector<fault_t> const expected = test.damage(index);
        std::vector<fault_t> const found = faults_of(index);
        EXPECT_TRUE(same_faults(found, expected))
            << test.name << ": found " << describe(found) << "expected " << describe(expected);
    }
}

// Two nodes are cut off on different levels. The total counts both, while the base count takes
// only the one on level 0. The faults come from the top level downwards, whatever the order of the
// cuts.
TEST(DenseVerification, UnreachableNodesAreCountedPerLevelAndOnLevelZeroApart) {
    index_t index = make_walked_index();
    std::uint32_t const upper = upper_node(index), lower = base_node(index);
    cut_links_to(index, upper, 1);
    cut_links_to(index, lower, 0);
    std::vector<fault_t> faults;
    quorvex::verification_result_t result =
        index.verify(nullptr, [&](fault_t const& fault) noexcept { faults.push_back(fault); });
    EXPECT_EQ(message_of(result.error), "");
    EXPECT_EQ(result.unreachable, 2u);
    EXPECT_EQ(result.unreachable_base, 1u);
    EXPECT_TRUE(same_faults(faults, {{fault_kind_t::unreachable_k, upper, 1, 0},
                                     {fault_kind_t::unreachable_k, lower, 0, 0}}))
        << "the top level first: " << describe(faults);
    // What the walk reports is what searches miss, however wide.
    index.change_expansion_search(count_);
    // The query is made from the number of the cut node, so that node would be the closest match
    // if the search could reach it.
    std::vector<float> const query = vector_of(lower, dimensions_);
    index_t::search_result_t found = index.search(query.data(), count_);
    ASSERT_FALSE(found.error);
    // With room for all 40, 39 come back. The node cut on level 1 is still found through its links
    // on level 0; only the one cut there is lost.
    EXPECT_EQ(found.size(), count_ - 1);
    for (std::size_t i = 0; i != found.size(); ++i)
        EXPECT_NE(found.key(i), index.graph()->node_at(lower).key());
}

// The edited bytes are written directly rather than by `save`, so no digest exists and the
// verification reports `absent_k`. The same file is then loaded and viewed, which differ in one
// fault.
TEST(DenseVerification, EditsTheLoaderAcceptsAreFoundInAFileWithoutDigest) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    index_t index = make_walked_index();
    bytes_t bytes = stream_of(index);
    layout_t const layout(bytes);
    // A node record starts with its 8-byte key. Its base list begins at byte 10 with a 4-byte link
    // count, so the first link lies at byte 14.
    std::size_t const fifth = record_offset(bytes, 5, index);
    // Node 5 lists itself first and node 9 takes the key of node 4: in range,
    // so the stream's checks let both through.
    write_at<std::uint32_t>(bytes, fifth + 10 + 4, 5);
    // The key is the first field of the record, so the offset needs nothing added.
    write_at<std::uint64_t>(bytes, record_offset(bytes, 9, index), 4);
    // The header states one removed entry that no node carries.
    write_at<std::uint64_t>(bytes, layout.header + 25, 1);
    write_file(path, bytes);

    index_t loaded;
    quorvex::serialization_result_t result = loaded.load(path.c_str());
    ASSERT_EQ(message_of(result.error), "");
    quorvex::digest_check_t digest;
    std::vector<fault_t> const found = faults_of(loaded, path.c_str(), &digest);
    EXPECT_EQ(digest, quorvex::digest_check_t::absent_k);
    // A loaded index shows no count fault although the header claims a removed entry, and no
    // unindexed key, unlike the same edit made in memory.
    std::vector<fault_t> const expected = {{fault_kind_t::self_link_k, 5, 0, 5},
                                           {fault_kind_t::repeated_key_k, 9, -1, 4}};
    EXPECT_TRUE(same_faults(found, expected)) << describe(found);

    index_t viewed;
    result = viewed.view(quorvex::memory_mapped_file_t(path.c_str()));
    ASSERT_EQ(message_of(result.error), "");
    // No path is passed, yet the result is `absent_k` and not `not_checked_k`: a view of a file
    // already knows which digest belongs to it.
    std::vector<fault_t> const seen = faults_of(viewed, nullptr, &digest);
    EXPECT_EQ(digest, quorvex::digest_check_t::absent_k);
    std::vector<fault_t> const stated = {{fault_kind_t::self_link_k, 5, 0, 5},
                                         {fault_kind_t::repeated_key_k, 9, -1, 4},
                                         {fault_kind_t::count_k, 0, -1, 1}};
    EXPECT_TRUE(same_faults(seen, stated)) << "a view also checks its header's counts: " << describe(seen);
}

// Each case takes a file through three stages: without its digest it loads, with the digest the
// load is refused, and a view opens but fails the comparison when it is verified. Were the first
// stage to fail, the refusal would no longer prove anything about the digest.
TEST(DenseVerification, ADamagedFileIsRefusedByItsDigest) {
    struct damage_case_t {
        char const* name;
        std::function<void(bytes_t&, index_t const&)> damage;
    };
    // The vectors start after 8 bytes of matrix dimensions, so byte 13 lies inside the first one.
    // Flipping a bit there, or adding 16 bytes at the end, breaks no structure that the stream
    // could check.
    damage_case_t const cases[] = {
        {"one vector byte flipped", [](bytes_t& bytes, index_t const&) { bytes[8 + 5] ^= 0x10; }},
        {"trailing bytes", [](bytes_t& bytes, index_t const&) { bytes.insert(bytes.end(), 16, 0); }},
        {"a graph link moved to another node",
         [](bytes_t& bytes, index_t const& index) {
             // Skips the key and level to the base list: its count first, then its first link.
             std::size_t const list = record_offset(bytes, 12, index) + 10;
             // A failure here leaves only the lambda, and the bytes then stay undamaged.
             ASSERT_GE(read_at<std::uint32_t>(bytes, list), 1u);
             std::uint32_t const first = read_at<std::uint32_t>(bytes, list + 4);
             // The remainder keeps the new link in range, so 39 becomes 0. It may become a self
             // link, as 11 becomes 12, which the loader lets through as well.
             write_at<std::uint32_t>(bytes, list + 4, static_cast<std::uint32_t>((first + 1) % count_));
         }},
    };
    for (damage_case_t const& test : cases) {
        scratch_directory_t directory;
        index_t index = make_walked_index();
        std::string const path = saved_file(directory, index);
        bytes_t bytes = read_file(path);
        test.damage(bytes, index);
        write_file(path, bytes);
        // Kept so that the same digest, made for the undamaged bytes, can be put back after the
        // load without it.
        bytes_t const digest = read_file(path + ".digest");

        // The damage passes every check of the stream: only the digest tells.
        std::remove((path + ".digest").c_str());
        index_t unguarded;
        quorvex::serialization_result_t accepted = unguarded.load(path.c_str());
        EXPECT_EQ(message_of(accepted.error), "") << test.name;
        write_file(path + ".digest", digest);

        // In a child process, so that a load gone wrong cannot take the suite with it.
        EXPECT_EXIT(
            {
                index_t loaded;
                quorvex::serialization_result_t refused = loaded.load(path.c_str());
                bool const right = message_of(refused.error) == quorvex::detail::digest_mismatch_message &&
                                   loaded.size() == 0;
                std::exit(right ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << test.name;

        index_t viewed;
        quorvex::serialization_result_t opened = viewed.view(quorvex::memory_mapped_file_t(path.c_str()));
        ASSERT_EQ(message_of(opened.error), "") << test.name << ": a view opens without hashing";
        quorvex::digest_check_t check;
        // The list of faults is ignored, since a moved link may add faults of its own. Only the
        // digest state matters here.
        faults_of(viewed, nullptr, &check);
        EXPECT_EQ(check, quorvex::digest_check_t::mismatch_k) << test.name;
    }
}

// Follows one file through loading, viewing and replacement, and ends with a digest file that
// cannot be parsed.
TEST(DenseVerification, WholeFilesMatchTheirDigestLoadedOrViewed) {
    scratch_directory_t directory;
    std::string const path = directory.path("index.quorvex");
    index_t index = make_walked_index();
    quorvex::serialization_result_t saved = index.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");

    index_t loaded;
    quorvex::serialization_result_t result = loaded.load(path.c_str());
    ASSERT_EQ(message_of(result.error), "");
    EXPECT_EQ(loaded.size(), count_);
    quorvex::digest_check_t digest;
    EXPECT_TRUE(faults_of(loaded, path.c_str(), &digest).empty());
    EXPECT_EQ(digest, quorvex::digest_check_t::matches_k);

    index_t viewed;
    result = viewed.view(quorvex::memory_mapped_file_t(path.c_str()));
    ASSERT_EQ(message_of(result.error), "");
    // The file is replaced after the view opened: the view keeps the bytes
    // it maps and the digest that vouched for them.
    add_vectors(index, 5, 1000);
    saved = index.save(path.c_str());
    ASSERT_EQ(message_of(saved.error), "");
    // The path now names a file of 45 entries with a new digest. Passing it must not make the view
    // compare its 40 entries with that digest.
    EXPECT_TRUE(faults_of(viewed, path.c_str(), &digest).empty());
    EXPECT_EQ(digest, quorvex::digest_check_t::matches_k);

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load. An unreadable digest refuses the load; it is not treated like an absent one.
    std::ofstream(path + ".digest", std::ios::trunc) << "not a digest\n";
    index_t refused;
    result = refused.load(path.c_str());
    EXPECT_EQ(message_of(result.error), quorvex::detail::digest_unreadable_message);
    EXPECT_EQ(refused.size(), 0u);
}

// A child process starts a second save over an existing file and exits at a chosen step. The
// parent then loads the path, and the number of entries tells which version it found: 40 for the
// old, 60 for the new.
TEST(DenseVerification, ACrashBetweenTheFileAndItsDigestStillLoads) {
    struct crash_case_t {
        int step;
        std::size_t expected_size;
    };
    // After step 1 the previous file is still in place; after step 2 the new one.
    crash_case_t const cases[] = {{1, count_}, {2, count_ + 20}};
    for (crash_case_t const& test : cases) {
        scratch_directory_t directory;
        std::string const path = directory.path("index.quorvex");
        index_t index = make_walked_index();
        quorvex::serialization_result_t saved = index.save(path.c_str());
        ASSERT_EQ(message_of(saved.error), "");
        add_vectors(index, 20, 5000);

        // Static, so that the hook can read it without capturing anything. It is set before the
        // fork, so the child's copy already holds the step.
        static int crash_step = 0;
        crash_step = test.step;
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set in the child only, so saves in the parent are never interrupted. `_exit` runs no
            // destructors, which leaves the scratch directory to the parent.
            quorvex::detail::digest_commit_step_hook = [](int step) {
                if (step == crash_step)
                    ::_exit(0);
            };
            // If this save returns, the hook never met its step. The child then exits with 3, and
            // the parent's status check fails instead of taking a completed save for a crash.
            quorvex::serialization_result_t ignored = index.save(path.c_str());
            ignored.error.dismiss();
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended at step " << test.step;

        // Whichever pair of file and digest the stopped save left behind must be accepted here.
        index_t loaded;
        quorvex::serialization_result_t result = loaded.load(path.c_str());
        EXPECT_EQ(message_of(result.error), "") << "crash after step " << test.step;
        EXPECT_EQ(loaded.size(), test.expected_size) << "crash after step " << test.step;
    }
}

// Unlike the damage that only a digest can tell, these cases also break a check of the stream
// itself. With the digest present its message must win; once the digest is removed, the stream's
// own message appears.
TEST(DenseVerification, ADigestMismatchIsReportedBeforeTheStreamCheckItTrips) {
    struct damage_case_t {
        char const* name;
        std::function<void(bytes_t&)> damage;
        // The message expected from the stream's check once the digest file is gone.
        char const* without_digest;
    };
    // The first case changes one bit of the header's first byte. The second sets the base
    // connectivity to 2, below the connectivity of 4. The third drops the last 7 bytes, which end
    // the last node record.
    damage_case_t const cases[] = {
        {"the magic changed",
         [](bytes_t& bytes) { bytes[layout_t(bytes).header] ^= 0x01; },
         "Magic header mismatch - the file isn't an index"},
        {"the graph's base connectivity below its connectivity",
         [](bytes_t& bytes) { write_at<std::uint64_t>(bytes, layout_t(bytes).graph + 16, 2); },
         "Base layer should be at least as connected as the rest of the graph"},
        {"cut inside the node records",
         [](bytes_t& bytes) { bytes.resize(bytes.size() - 7); }, "Failed to pull nodes from the stream"},
    };
    for (damage_case_t const& test : cases) {
        SCOPED_TRACE(test.name);
        scratch_directory_t directory;
        index_t index = make_walked_index();
        std::string const path = saved_file(directory, index);
        bytes_t bytes = read_file(path);
        test.damage(bytes);
        write_file(path, bytes);

        index_t loaded;
        quorvex::serialization_result_t refused = loaded.load(path.c_str());
        EXPECT_EQ(message_of(refused.error), quorvex::detail::digest_mismatch_message);
        EXPECT_EQ(loaded.size(), 0u);
        // A mismatch is an answer, not an error: the function returns it and leaves `unread`
        // empty. An error would mean that the comparison could not be made.
        quorvex::error_t unread;
        EXPECT_EQ(quorvex::check_file_digest(path.c_str(), unread), quorvex::digest_check_t::mismatch_k);
        EXPECT_FALSE(unread);

        std::remove((path + ".digest").c_str());
        EXPECT_EQ(quorvex::check_file_digest(path.c_str(), unread), quorvex::digest_check_t::absent_k);
        // Loads into the object that has just refused the file, so a refusal must leave it usable.
        quorvex::serialization_result_t unguarded = loaded.load(path.c_str());
        EXPECT_EQ(message_of(unguarded.error), test.without_digest) << "without a digest the stream's check speaks";
    }
}
