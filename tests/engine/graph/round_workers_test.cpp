#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/round_workers.hpp"

using ostra::quorvex::detail::round_workers_t;

// Every item of a phase runs once, under a thread number no other thread
// uses at the same time, the caller's 0 included, and all have returned when
// run() does. Phases follow each other as closely as a batch's rounds do,
// some end while helpers still spin, others after they slept, and some
// have fewer items than threads, so that helpers come to phases already
// done.
TEST(RoundWorkers, EveryItemRunsOnceUnderItsOwnThreadAndEndsBeforeRunReturns) {
    for (std::size_t threads : {1, 2, 7}) {
        round_workers_t workers(threads);
        ASSERT_EQ(workers.size(), threads);
        std::vector<std::atomic<int>> inside(threads);
        for (std::size_t phase = 0; phase != 300; ++phase) {
            std::size_t const count = phase % 3 == 0 ? 1 : phase % 3 == 1 ? threads * 5 + 1 : 64;
            std::vector<std::atomic<int>> calls(count);
            std::atomic<bool> overlapped{false}, caller_took{false}, helper_took_zero{false}, out_of_range{false};
            std::thread::id const caller = std::this_thread::get_id();
            auto const item = [&](std::size_t thread, std::size_t index) noexcept {
                if (thread >= threads) {
                    out_of_range = true;
                    return;
                }
                if (inside[thread].fetch_add(1) != 0)
                    overlapped = true;
                if (std::this_thread::get_id() == caller)
                    caller_took = caller_took || thread == 0;
                else if (thread == 0)
                    helper_took_zero = true;
                calls[index].fetch_add(1);
                if (phase % 100 == 99 && index == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                inside[thread].fetch_sub(1);
            };
            workers.run(count, item);
            ASSERT_FALSE(out_of_range) << phase;
            EXPECT_FALSE(overlapped) << "phase " << phase;
            EXPECT_FALSE(helper_took_zero) << "phase " << phase;
            for (std::size_t index = 0; index != count; ++index)
                ASSERT_EQ(calls[index].load(), 1) << "item " << index << " of phase " << phase;
            if (threads == 1) {
                EXPECT_TRUE(caller_took);
            }
            if (phase % 100 == 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        workers.run(0, [](std::size_t, std::size_t) noexcept { ADD_FAILURE() << "an empty phase ran an item"; });
    }
}
