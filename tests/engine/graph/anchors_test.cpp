/*
 * Checks the rules by which anchors_gt records, for a slot on a level, the one list that anchors
 * it. Room is allocated first, then slots are ranked by the order of the rank_next calls, and
 * gain, move and lose are judged against those ranks. An anchor taken this way ranks below its
 * node; force alone sets one regardless. The last test runs the three changes from several threads
 * and checks the same rule once they have joined.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/anchors.hpp"
#include "engine/memory/aligned_allocator.hpp"

using namespace ostra::quorvex;
using anchors_t = anchors_gt<aligned_allocator_gt<char, 64>>;

namespace {

/// Allocates `anchors` on `levels` levels for `slots` slots, ranked in slot order.
void ranked(anchors_t& anchors, std::size_t slots, std::size_t levels) {
    EXPECT_TRUE(anchors.allocate(slots, levels));
    // The earlier call gets the lower rank, so in tests using this helper slot numbers compare as
    // ranks do: list 3 may anchor slot 5, list 6 may not.
    for (std::size_t slot = 0; slot != slots; ++slot)
        anchors.rank_next(slot);
}

} // namespace

TEST(Anchors, AListAnchorsOnlyANodeOfHigherRankThatHasNone) {
    struct case_t {
        char const* name;
        std::size_t first_owner, second_owner, slot;
        bool first_anchors, second_anchors;
    };
    // Slot 5 is the node throughout. In the third case the refused gain from list 6 leaves it
    // free, so list 2 can still take it.
    case_t const cases[] = {
        {"a lower-ranked list anchors, a second one does not replace it", 1, 2, 5, true, false},
        {"a higher-ranked list never anchors", 6, 7, 5, false, false},
        {"after a higher-ranked list, a lower-ranked one still anchors", 6, 2, 5, false, true},
        {"a node never anchors itself", 5, 5, 5, false, false},
    };
    for (case_t const& test : cases) {
        anchors_t anchors;
        ranked(anchors, 8, 1);
        EXPECT_FALSE(anchors.anchored(test.slot, 0)) << test.name;
        anchors.gain(test.slot, 0, test.first_owner);
        EXPECT_EQ(anchors.is_anchor(test.slot, 0, test.first_owner), test.first_anchors) << test.name;
        anchors.gain(test.slot, 0, test.second_owner);
        EXPECT_EQ(anchors.is_anchor(test.slot, 0, test.second_owner), test.second_anchors) << test.name;
        EXPECT_EQ(anchors.anchored(test.slot, 0), test.first_anchors || test.second_anchors) << test.name;
    }
}

TEST(Anchors, AnAnchorMovesOnlyFromItsListToALowerRankedOneAndIsLostOnlyByIt) {
    anchors_t anchors;
    ranked(anchors, 8, 1);
    // List 3 becomes the anchor of slot 5. A move names the list it leaves and the list it goes
    // to, and a refused one leaves the anchor as it was.
    anchors.gain(5, 0, 3);
    EXPECT_FALSE(anchors.move(5, 0, 2, 1)) << "from a list that is not the anchor";
    EXPECT_FALSE(anchors.move(5, 0, 3, 6)) << "to a list ranked above the node";
    EXPECT_TRUE(anchors.is_anchor(5, 0, 3));
    EXPECT_TRUE(anchors.move(5, 0, 3, 1));
    EXPECT_TRUE(anchors.is_anchor(5, 0, 1));
    // The anchor has moved to list 1, so a late loss reported for list 3 must not remove it.
    anchors.lose(5, 0, 3);
    EXPECT_TRUE(anchors.is_anchor(5, 0, 1)) << "a list that no longer holds it";
    anchors.lose(5, 0, 1);
    EXPECT_FALSE(anchors.anchored(5, 0));
}

TEST(Anchors, UntrackedLevelsSlotsAndRanksAnchorNothingAndNeedNothing) {
    anchors_t anchors;
    ranked(anchors, 4, 2);
    // Two levels are tracked, 0 and 1, so level 2 records nothing. There anchored answers true
    // while is_anchor answers false: anchored means that no anchor is wanting, not that some list
    // holds the node.
    anchors.gain(3, 2, 1);
    EXPECT_TRUE(anchors.anchored(3, 2)) << "a level above the tracked ones needs no anchor";
    EXPECT_FALSE(anchors.is_anchor(3, 2, 1));
    EXPECT_TRUE(anchors.anchored(9, 0)) << "a slot past the tracked ones";
    EXPECT_EQ(anchors.rank_of(9), anchors_t::unranked);

    anchors_t fresh;
    ASSERT_TRUE(fresh.allocate(4, 1));
    // Only slot 2 gets a rank. An unranked slot then behaves as if ranked above the others: it
    // cannot anchor slot 2 but can be anchored by it.
    fresh.rank_next(2);
    fresh.gain(2, 0, 1);
    EXPECT_FALSE(fresh.anchored(2, 0)) << "an unranked list anchors nothing";
    fresh.gain(1, 0, 2);
    EXPECT_TRUE(fresh.is_anchor(1, 0, 2)) << "an unranked node takes any ranked anchor";
    // List 3 has no rank, so gain would have refused it.
    fresh.force(2, 0, 3);
    EXPECT_TRUE(fresh.is_anchor(2, 0, 3)) << "forced whatever the ranks";
    fresh.clear();
    // False, where an untracked slot would give true, shows that clearing keeps the slots tracked
    // and drops only their anchors and ranks.
    EXPECT_FALSE(fresh.anchored(1, 0));
    EXPECT_EQ(fresh.rank_of(2), anchors_t::unranked);
}

// Threads race gains, moves and losses over the same slots; whatever wins,
// every anchor belongs to a list ranked below its node, so no chain of
// anchors can close into a ring.
TEST(Anchors, RacingChangesLeaveEveryAnchorRankedBelowItsNode) {
    constexpr std::size_t slots = 64;
    for (int round = 0; round != 20; ++round) {
        anchors_t anchors;
        ASSERT_TRUE(anchors.allocate(slots, 1));
        std::mt19937 ranks_from(static_cast<unsigned>(round));
        std::vector<std::uint32_t> order(slots);
        for (std::size_t i = 0; i != slots; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        // Shuffled so that rank no longer follows slot number; the final check therefore has to
        // compare rank_of. Ranking is finished before the threads start, and nothing changes it
        // afterwards.
        std::shuffle(order.begin(), order.end(), ranks_from);
        for (std::uint32_t slot : order)
            anchors.rank_next(slot);
        std::vector<std::thread> threads;
        // The thread number is captured by value because the loop variable moves on while the
        // thread runs; the references stay valid because the threads are joined within the round.
        for (unsigned t = 0; t != 4; ++t)
            threads.emplace_back([&, t] {
                // Each thread has its own generator and seed, such as 18 for thread 2 of round 1,
                // so the draws repeat from run to run while the interleaving may differ.
                std::mt19937 random(round * 16 + t);
                for (int step = 0; step != 2000; ++step) {
                    std::size_t const slot = random() % slots, a = random() % slots, b = random() % slots;
                    switch (random() % 3) {
                    case 0: anchors.gain(slot, 0, a); break;
                    case 1: anchors.move(slot, 0, a, b); break;
                    default: anchors.lose(slot, 0, a); break;
                    }
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        for (std::size_t slot = 0; slot != slots; ++slot)
            for (std::size_t owner = 0; owner != slots; ++owner) {
                // Slots left without an anchor pass. The comparison is strict, so a node anchoring
                // itself would fail too.
                if (anchors.is_anchor(slot, 0, owner)) {
                    ASSERT_LT(anchors.rank_of(owner), anchors.rank_of(slot)) << "round " << round;
                }
            }
    }
}
