#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/in_degrees.hpp"
#include "engine/memory/aligned_allocator.hpp"

using namespace ostra::quorvex;
using in_degrees_t = in_degrees_gt<aligned_allocator_gt<char, 64>>;

namespace {

constexpr std::uint32_t entry = 0;

/// Counts on one level for `slots` slots, with each (owner, target) link of
/// `links` counted.
in_degrees_t counted(std::size_t slots, std::vector<std::pair<std::uint32_t, std::uint32_t>> const& links) {
    in_degrees_t counts;
    EXPECT_TRUE(counts.allocate(slots, 1));
    for (auto const& [owner, target] : links)
        counts.gain(target, 0, owner);
    return counts;
}

} // namespace

TEST(InDegrees, DropsAreGrantedOnlyWhileAnotherWayInStays) {
    struct case_t {
        char const* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
        std::uint32_t owner, target;
        bool granted;
    };
    case_t const cases[] = {
        {"the only list naming the node", {{1, 2}}, 1, 2, false},
        {"another list, named by the entry, names it too", {{1, 2}, {3, 2}, {entry, 3}}, 1, 2, true},
        {"the other list's owner is named only by the node", {{1, 2}, {3, 2}, {2, 3}}, 1, 2, false},
        {"a chain of single ways in leads back to the node", {{1, 2}, {4, 2}, {3, 4}, {2, 3}}, 1, 2, false},
        {"the chain ends at a node another list names", {{1, 2}, {4, 2}, {3, 4}, {2, 3}, {5, 3}}, 1, 2, true},
        {"the other owner is named by nobody yet, as while it is linked", {{1, 2}, {3, 2}}, 1, 2, false},
        {"three lists name it", {{1, 2}, {3, 2}, {4, 2}}, 1, 2, true},
        {"nothing counted, as in a graph written around the counts", {}, 1, 2, true},
    };
    for (case_t const& test : cases) {
        in_degrees_t counts = counted(8, test.links);
        std::uint32_t const before = counts.of(test.target, 0);
        EXPECT_EQ(counts.try_lose(test.target, 0, test.owner, entry), test.granted) << test.name;
        std::uint32_t const expected = test.granted && before != 0 ? before - 1 : before;
        EXPECT_EQ(counts.of(test.target, 0), expected) << test.name;
    }
}

TEST(InDegrees, TheEntryNeedsNoWayIn) {
    // Node 3 is named by no list: the way in it gives to 2 is sound only
    // when searches start at it.
    in_degrees_t counts = counted(8, {{1, 2}, {3, 2}});
    EXPECT_FALSE(counts.try_lose(2, 0, 1, entry));
    EXPECT_TRUE(counts.try_lose(2, 0, 1, 3));
    EXPECT_EQ(counts.of(2, 0), 1u);
}

TEST(InDegrees, UntrackedLevelsAndSlotsGrantEveryDrop) {
    in_degrees_t counts;
    ASSERT_TRUE(counts.allocate(4, 2));
    counts.gain(1, 0, 2);
    EXPECT_FALSE(counts.try_lose(1, 0, 2, entry));
    EXPECT_TRUE(counts.try_lose(1, 2, 2, entry));
    EXPECT_TRUE(counts.try_lose(9, 0, 2, entry));
    EXPECT_EQ(counts.of(9, 0), 0u);
    counts.lose(1, 0, 2);
    EXPECT_EQ(counts.of(1, 0), 0u);
    counts.lose(1, 0, 2);
    EXPECT_EQ(counts.of(1, 0), 0u);
}

// Two lists, each the way in of the other's owner besides a third list:
// dropping both third-party links at once would cut the pair off. However
// the two racing drops interleave, at most one is granted.
TEST(InDegrees, RacingDropsNeverCutARingOff) {
    for (int round = 0; round != 200; ++round) {
        // 1 and 2 name each other; 3 names 1 and 4 names 2.
        in_degrees_t counts = counted(8, {{2, 1}, {3, 1}, {1, 2}, {4, 2}});
        std::atomic<int> ready{0};
        bool granted[2] = {false, false};
        auto const drop = [&](int which) {
            ++ready;
            while (ready.load() != 2) {
            }
            granted[which] = which == 0 ? counts.try_lose(1, 0, 3, entry) : counts.try_lose(2, 0, 4, entry);
        };
        std::thread first(drop, 0), second(drop, 1);
        first.join();
        second.join();
        ASSERT_FALSE(granted[0] && granted[1]) << "round " << round;
        EXPECT_EQ(counts.of(1, 0), granted[0] ? 1u : 2u);
        EXPECT_EQ(counts.of(2, 0), granted[1] ? 1u : 2u);
    }
}
