#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "r_package/index_routines.hpp"

int cpp_hardware_threads() {
#if defined(__linux__)
    // The affinity mask is what the process may use; a container or taskset
    // often grants fewer processors than the machine has.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
#endif
    unsigned const reported = std::thread::hardware_concurrency();
    return reported > 0 ? static_cast<int>(reported) : 1;
}
