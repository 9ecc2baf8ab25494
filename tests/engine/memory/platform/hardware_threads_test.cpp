/*
 * Compares the reported thread count with the processors the scheduler allows the calling thread,
 * first as found and then under narrowed masks.
 */
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include "engine/memory/platform/hardware_threads.hpp"

using namespace ostra::quorvex;

TEST(HardwareThreads, AtLeastOne) { EXPECT_GE(hardware_threads(), 1u); }

#if defined(__linux__)
TEST(HardwareThreads, CountsOnlyTheProcessorsTheCallerMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> processors;
    // The numbers are collected, not just counted, because allowed processors need not be
    // consecutive and the subsets below must name real ones.
    for (int processor = 0; processor != CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, &allowed))
            processors.push_back(processor);
    ASSERT_FALSE(processors.empty());
    EXPECT_EQ(hardware_threads(), processors.size());

    // A separate thread narrows its own mask, leaving the test runner's alone.
    for (std::size_t wanted : {std::size_t(1), std::size_t(2)}) {
        if (wanted > processors.size())
            continue;
        // Stays 0 if the mask can't be set, which then fails the comparison. It is read only after
        // the join.
        std::size_t counted = 0;
        std::thread narrowed([&] {
            cpu_set_t subset;
            CPU_ZERO(&subset);
            for (std::size_t index = 0; index != wanted; ++index)
                CPU_SET(processors[index], &subset);
            // A pid of 0 means the calling thread.
            if (::sched_setaffinity(0, sizeof(subset), &subset) == 0)
                counted = hardware_threads();
        });
        narrowed.join();
        EXPECT_EQ(counted, wanted);
    }
}
#endif
