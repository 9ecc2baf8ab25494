/*
 * Runs 300 phases each on teams of one, two and seven threads and checks that a phase calls the
 * work once per thread index, with index 0 on the calling thread. The counters and ids are plain
 * memory written by the workers and read after run returns, so run must wait for all of them and
 * make their writes visible.
 */
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/round_workers.hpp"

using ostra::quorvex::detail::round_workers_t;

TEST(RoundWorkers, EveryPhaseRunsOnceOnEveryThreadAndEndsBeforeRunReturns) {
    for (std::size_t threads : {1, 2, 7}) {
        round_workers_t workers(threads);
        ASSERT_EQ(workers.size(), threads);
        // Phases follow each other as closely as a batch's rounds do, and
        // some end while helpers still spin, others after they slept.
        std::vector<std::size_t> calls(threads);
        std::size_t total = 0;
        for (std::size_t phase = 0; phase != 300; ++phase) {
            std::vector<std::thread::id> ran_on(threads);
            auto const work = [&](std::size_t thread) noexcept {
                ++calls[thread];
                ran_on[thread] = std::this_thread::get_id();
                // Thread 0 sleeps longest here, so helpers finish early and have to wait for the
                // next phase.
                if (phase % 100 == 99)
                    std::this_thread::sleep_for(std::chrono::milliseconds(thread == 0 ? 20 : 1));
            };
            workers.run(work);
            ++total;
            EXPECT_EQ(ran_on[0], std::this_thread::get_id());
            for (std::size_t thread = 0; thread != threads; ++thread) {
                ASSERT_EQ(calls[thread], total) << "thread " << thread << " in phase " << phase;
                for (std::size_t other = 0; other != thread; ++other)
                    EXPECT_NE(ran_on[thread], ran_on[other]);
            }
            // A pause between phases, with no work published, gives waiting helpers time to fall
            // asleep before the next run.
            if (phase % 100 == 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
}
