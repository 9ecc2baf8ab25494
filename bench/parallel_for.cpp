#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "adapters.hpp"

namespace ostra::quorvex::bench {

void parallel_for(std::size_t count, std::size_t threads, std::function<void(std::size_t)> const& task) {
    if (threads <= 1) {
        for (std::size_t i = 0; i != count; ++i)
            task(i);
        return;
    }
    // Runs of 32 keep the shared counter out of the profile without letting
    // the threads drift far apart in the order of insertion.
    constexpr std::size_t run = 32;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            std::size_t const first = next.fetch_add(run);
            if (first >= count)
                return;
            std::size_t const last = std::min(count, first + run);
            for (std::size_t i = first; i != last; ++i)
                task(i);
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers)
        worker.join();
}

} // namespace ostra::quorvex::bench
