#pragma once

#include <cstddef>
#include <thread>
#include <vector>

/// Runs `work(begin, end)` over `rows` rows cut into at most `threads`
/// contiguous runs of nearly equal length, one native thread per run beyond
/// the first, which runs on the calling thread. `work` must not touch R.
template <typename work_at> void run_split(std::size_t rows, std::size_t threads, work_at&& work) {
    if (threads < 1)
        threads = 1;
    if (threads > rows)
        threads = rows;
    if (threads <= 1) {
        work(std::size_t(0), rows);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    std::size_t const step = rows / threads, extra = rows % threads;
    std::size_t begin = 0;
    std::size_t first_end = 0;
    for (std::size_t t = 0; t != threads; ++t) {
        std::size_t const end = begin + step + (t < extra ? 1 : 0);
        if (t == 0)
            first_end = end;
        else {
            try {
                workers.emplace_back([&work, begin, end] { work(begin, end); });
            } catch (...) {
                // No thread to be had: this run is done here instead.
                work(begin, end);
            }
        }
        begin = end;
    }
    work(std::size_t(0), first_end);
    for (std::thread& worker : workers)
        worker.join();
}
