/*
 * Tests the pool that lends thread ids to callers. Ids leave through take, which waits while all
 * are lent, or through acquire, which also accepts an id named by the caller, and they come back
 * through give_back. The tests fix the lending order, the refusals, the waiting, and what
 * reserving, resetting, releasing and moving do to the ids.
 */
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/thread_id_pool.hpp"

using ostra::quorvex::thread_id_pool_t;

namespace {

// Both calls are needed: reserve only makes room, and reset_to then puts in the ids 0 to count -
// 1, all free. A count of 0 gives a pool that has no ids.
thread_id_pool_t pool_of(std::size_t count) {
    thread_id_pool_t pool;
    EXPECT_TRUE(pool.reserve(count));
    pool.reset_to(count);
    return pool;
}

} // namespace

TEST(ThreadIdPool, LendsTheOldestFreeIdFirst) {
    thread_id_pool_t pool = pool_of(3);
    std::vector<std::size_t> lent(3);
    for (std::size_t& id : lent)
        ASSERT_TRUE(pool.take(id));
    EXPECT_EQ(lent, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(pool.free_count(), 0u);
    // Returning 2 before 0 tells a queue from the alternatives: a stack, or a pool that lends the
    // smallest id, would lend 0 next.
    pool.give_back(2);
    pool.give_back(0);
    std::size_t id = 99;
    ASSERT_TRUE(pool.take(id));
    EXPECT_EQ(id, 2u) << "returned first, lent first";
    ASSERT_TRUE(pool.take(id));
    EXPECT_EQ(id, 0u);
}

TEST(ThreadIdPool, AcquireTakesANamedIdOrLendsOne) {
    struct case_t {
        std::size_t ids, requested;
        char const* message;
        bool lent;
    };
    std::size_t const any = thread_id_pool_t::any_thread;
    case_t const cases[] = {
        {2, 1, nullptr, false},
        {2, 2, "Thread id out of range!", false},
        {2, any, nullptr, true},
        {0, 0, "Thread id out of range!", false},
        {0, any, "No thread ids: reserve the index first!", false},
    };
    for (case_t const& c : cases) {
        thread_id_pool_t pool = pool_of(c.ids);
        std::size_t id = 77;
        // Starts as the opposite of the expected value, so acquire must write the flag even when
        // it refuses.
        bool lent = !c.lent;
        char const* message = pool.acquire(c.requested, id, lent);
        if (c.message)
            EXPECT_STREQ(message, c.message) << c.ids << " ids, asked for " << c.requested;
        else
            EXPECT_EQ(message, nullptr) << c.ids << " ids, asked for " << c.requested;
        EXPECT_EQ(lent, c.lent);
        // The id is checked only on success. A fresh pool lends 0 first, so that is the answer to
        // any_thread.
        if (!c.message) {
            EXPECT_EQ(id, c.requested == any ? 0u : c.requested);
        }
        // With 2 ids, asking for any leaves 1 free, while naming id 1 leaves 2.
        EXPECT_EQ(pool.free_count(), c.ids - (c.lent ? 1 : 0)) << "a named id is not taken from the free ones";
    }
}

TEST(ThreadIdPool, BorrowerWaitsWhileEveryIdIsLent) {
    thread_id_pool_t pool = pool_of(1);
    std::size_t held = 0;
    ASSERT_TRUE(pool.take(held));
    std::atomic<bool> borrowed{false};
    std::size_t got = 99;
    std::thread borrower([&] {
        EXPECT_TRUE(pool.take(got));
        borrowed.store(true);
    });
    // Gives the borrower time to reach take. A thread that starts late cannot fail the test,
    // because borrowed stays false until the id is returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(borrowed.load()) << "no id was free to lend";
    // Must come before the join: the borrower waits for this id, so joining first would never end.
    // After the join, got can be read without a lock.
    pool.give_back(held);
    borrower.join();
    EXPECT_TRUE(borrowed.load());
    EXPECT_EQ(got, held);
}

TEST(ThreadIdPool, ReservingKeepsTheIdsUntilTheyAreReplaced) {
    thread_id_pool_t pool = pool_of(2);
    std::size_t lent = 0;
    ASSERT_TRUE(pool.take(lent));
    ASSERT_TRUE(pool.reserve(8));
    EXPECT_EQ(pool.count(), 2u);
    EXPECT_EQ(pool.free_count(), 1u);
    // The id taken above was never given back, yet 8 are free afterwards: reset_to starts afresh
    // and forgets what was lent.
    pool.reset_to(8);
    EXPECT_EQ(pool.count(), 8u);
    EXPECT_EQ(pool.free_count(), 8u);
}

TEST(ThreadIdPool, WithoutIdsNothingIsLentAndNothingWaits) {
    thread_id_pool_t pool = pool_of(2);
    pool.release();
    std::size_t id = 5;
    // A pool with no ids at all refuses at once and leaves the argument alone, unlike one whose
    // ids are all lent, where take waits.
    EXPECT_FALSE(pool.take(id));
    EXPECT_EQ(id, 5u);
    thread_id_pool_t moved(pool_of(3));
    thread_id_pool_t target(std::move(moved));
    EXPECT_EQ(target.count(), 3u);
    EXPECT_EQ(moved.count(), 0u);
    // The source of a move is left without ids, so take must return false here rather than wait
    // for an id that nobody can return.
    EXPECT_FALSE(moved.take(id));
}
