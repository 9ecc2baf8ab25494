/*
 * Checks the slot lock array first on one thread, then under contention. The single-threaded tests
 * pin how slots map to words and bits, 32 slots to a word, and that a fresh array holds no lock.
 * The threaded ones hammer one slot to prove exclusion, then eight slots of one word to prove that
 * neighbouring bits do not disturb each other. Each test allocates before it touches a slot.
 */
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/node_locks.hpp"
#include "engine/memory/aligned_allocator.hpp"

using namespace ostra::quorvex;

namespace {

using locks_t = node_locks_gt<aligned_allocator_gt<char, 64>>;

} // namespace

TEST(NodeLocks, OneWordPerThirtyTwoSlotsRoundedUp) {
    struct case_t {
        std::size_t slots;
        std::size_t words;
    };
    for (case_t c : {case_t{0, 0}, case_t{1, 1}, case_t{32, 1}, case_t{33, 2}, case_t{64, 2}, case_t{1000, 32}}) {
        locks_t locks;
        ASSERT_TRUE(locks.allocate(c.slots));
        EXPECT_EQ(locks.words(), c.words) << c.slots << " slots";
    }
}

TEST(NodeLocks, NewWordsStartClear) {
    locks_t locks;
    ASSERT_TRUE(locks.allocate(100));
    for (std::size_t slot = 0; slot != 100; ++slot)
        ASSERT_FALSE(locks.is_locked(slot)) << slot;
}

TEST(NodeLocks, TryLockFailsOnlyOnTheHeldSlot) {
    locks_t locks;
    ASSERT_TRUE(locks.allocate(64));
    // Slot 33 is bit 1 of word 1 (33 = 32 + 1), which makes 32 and 1 the near misses a wrong word
    // or bit calculation would confuse with it.
    ASSERT_TRUE(locks.try_lock(33));
    EXPECT_FALSE(locks.try_lock(33));
    EXPECT_TRUE(locks.try_lock(32)); // same word, other bit
    EXPECT_TRUE(locks.try_lock(1));  // same bit, other word
    locks.unlock(33);
    EXPECT_FALSE(locks.is_locked(33));
    EXPECT_TRUE(locks.is_locked(32));
    EXPECT_TRUE(locks.try_lock(33));
}

TEST(NodeLocks, LockExcludesOtherThreadsFromTheSameSlot) {
    locks_t locks;
    ASSERT_TRUE(locks.allocate(64));
    std::size_t const threads = 8;
    std::size_t const rounds = 20000;
    std::size_t counter = 0; // plain: only the lock keeps the increments apart
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t != threads; ++t)
        workers.emplace_back([&] {
            for (std::size_t i = 0; i != rounds; ++i) {
                locks.lock(37);
                ++counter;
                locks.unlock(37);
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    // 8 x 20000 = 160000; two increments that overlapped would lose one and leave the sum short.
    EXPECT_EQ(counter, threads * rounds);
    EXPECT_FALSE(locks.is_locked(37));
}

TEST(NodeLocks, BitsOfOneWordStayIndependentUnderContention) {
    locks_t locks;
    ASSERT_TRUE(locks.allocate(32));
    std::size_t const threads = 8;
    // One element per thread: the workers write distinct objects, so the counts need no lock of
    // their own.
    std::vector<std::size_t> violations(threads, 0);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t != threads; ++t)
        workers.emplace_back([&, t] {
            // Thread t alone uses slot t: any failure to take or keep it means
            // another thread's fetch-or or fetch-and disturbed its bit.
            for (std::size_t i = 0; i != 20000; ++i) {
                if (!locks.try_lock(t))
                    ++violations[t];
                // The second try_lock must fail because this thread still holds the slot; success
                // would mean its bit had been cleared.
                if (!locks.is_locked(t) || locks.try_lock(t))
                    ++violations[t];
                locks.unlock(t);
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    for (std::size_t t = 0; t != threads; ++t) {
        EXPECT_EQ(violations[t], 0u) << "slot " << t;
        EXPECT_FALSE(locks.is_locked(t));
    }
}
