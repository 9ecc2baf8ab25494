#include "r_package/blocked_exact_search.hpp"

#include <algorithm>

#include "r_package/first_failure.hpp"
#include "r_package/row_split.hpp"
#include "r_package/scalar_conversion.hpp"

namespace {

/// The engine's exact search holds 16 bytes per (vector, query) pair while it
/// works; queries go to it in blocks that keep this near 64 MiB per thread
/// whatever the number of vectors.
std::size_t const pair_bytes = 16;
std::size_t const working_bytes = std::size_t(1) << 26;

} // namespace

quorvex_error_t blocked_exact_search(std::uint8_t const* vectors, std::size_t count, std::uint8_t const* queries,
                                     std::size_t rows, quorvex_scalar_kind_t kind, std::size_t dimension,
                                     quorvex_metric_kind_t metric, std::size_t wanted, std::size_t threads,
                                     quorvex_key_t* keys, quorvex_distance_t* distances) {
    if (wanted == 0 || rows == 0)
        return nullptr;
    std::size_t const bytes = vector_bytes(kind, dimension);
    std::size_t const block = std::max<std::size_t>(1, working_bytes / (pair_bytes * count));
    first_failure_t failure;
    run_split(rows, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t first = begin; first < end; first += block) {
            std::size_t const taken = std::min(block, end - first);
            quorvex_error_t local = nullptr;
            quorvex_exact_search(vectors, count, bytes, queries + first * bytes, taken, bytes, kind, dimension,
                                 metric, wanted, 1, keys + first * wanted, wanted * sizeof(quorvex_key_t),
                                 distances + first * wanted, wanted * sizeof(quorvex_distance_t), &local);
            if (local) {
                failure.note(local);
                return;
            }
        }
    });
    return failure.message;
}
