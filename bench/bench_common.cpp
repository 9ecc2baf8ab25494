/*
 * Reads process and machine facts from Linux's /proc, the C library and the C++ runtime; the
 * queries fall back to a plain value (0, "unknown" or one thread) instead of throwing.
 */
#include "bench_common.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace ostra::quorvex::bench {

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total_pages = 0, resident_pages = 0;
    if (!(statm >> total_pages >> resident_pages))
        return 0;
    // statm counts pages, so 500 resident pages of 4096 bytes give 2048000.
    return resident_pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void release_free_memory() { malloc_trim(0); }

std::string processor_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0)
            continue;
        std::size_t const colon = line.find(':');
        if (colon == std::string::npos)
            break;
        std::size_t const first = line.find_first_not_of(" \t", colon + 1);
        return first == std::string::npos ? std::string("unknown") : line.substr(first);
    }
    return "unknown";
}

std::size_t hardware_threads() {
    unsigned const reported = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when it cannot tell; callers get at least 1.
    return reported ? reported : 1;
}

} // namespace ostra::quorvex::bench
