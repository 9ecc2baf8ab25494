#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostra::quorvex::bench {

/// Row-major vectors of 32-bit floats, `count` rows of `dimensions` columns.
struct matrix_t {
    std::size_t count = 0;
    std::size_t dimensions = 0;
    std::vector<float> values;

    float const* row(std::size_t i) const noexcept { return values.data() + i * dimensions; }
    float* row(std::size_t i) noexcept { return values.data() + i * dimensions; }
};

/// The metrics every library is compared on.
enum class metric_t { l2sq, cos };

inline char const* metric_name(metric_t metric) noexcept { return metric == metric_t::l2sq ? "l2sq" : "cos"; }

/// Seconds elapsed since construction, on the monotonic clock.
class stopwatch_t {
  public:
    stopwatch_t() noexcept : start_(std::chrono::steady_clock::now()) {}
    double seconds() const noexcept {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

/// The median, the mean of the two middle values for an even count; 0 when empty.
inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// Bytes of the process's resident set, from /proc/self/statm; 0 when unreadable.
std::size_t resident_bytes();

/// Returns freed heap pages to the system, so that the resident set measured
/// before a build does not count memory the previous index left behind.
void release_free_memory();

/// The processor's model name from /proc/cpuinfo.
std::string processor_name();

/// Threads the hardware runs at once.
std::size_t hardware_threads();

} // namespace ostra::quorvex::bench
