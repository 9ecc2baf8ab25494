/*
 * Turns the rows of a matrix into packed vectors of another scalar kind. `convert_rows` cuts the
 * rows into tiles and `run_split` shares them out; each thread writes its own stretch of the
 * output, so the failure record is the only thing they all write to.
 */
#include "r_package/scalar_conversion.hpp"

#include <algorithm>
#include <new>

#include "r_package/first_failure.hpp"
#include "r_package/row_split.hpp"

namespace {

/// Rows transposed at once: the columns of a tile stay in the first-level
/// cache while they are written, and one conversion call covers them all.
std::size_t const tile_rows = 64;

} // namespace

std::size_t vector_bytes(quorvex_scalar_kind_t kind, std::size_t dimension) {
    switch (kind) {
    case quorvex_scalar_f64_k: return 8 * dimension;
    case quorvex_scalar_f32_k: return 4 * dimension;
    case quorvex_scalar_f16_k:
    case quorvex_scalar_bf16_k: return 2 * dimension;
    case quorvex_scalar_i8_k: return dimension;
    // One bit per component, rounded up to whole bytes: 10 components take 2.
    case quorvex_scalar_b1_k: return (dimension + 7) / 8;
    default: return 0;
    }
}

quorvex_error_t convert_rows(matrix_rows_t const& matrix, quorvex_scalar_kind_t kind, std::size_t threads,
                             std::vector<std::uint8_t>& output) {
    std::size_t const rows = matrix.rows();
    std::size_t const dimension = matrix.columns();
    std::size_t const bytes = vector_bytes(kind, dimension);
    output.assign(rows * bytes, 0);
    // Rounded up, so 130 rows make 3 tiles of 64, 64 and 2 rows.
    std::size_t const tiles = (rows + tile_rows - 1) / tile_rows;
    first_failure_t failure;
    run_split(tiles, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<double> tile;
        try {
            // Caught here because an exception leaving a native thread would end the process.
            tile.resize(tile_rows * dimension);
        } catch (std::bad_alloc const&) {
            failure.note("Out of memory!");
            return;
        }
        for (std::size_t t = begin; t != end; ++t) {
            std::size_t const first = t * tile_rows, taken = std::min(tile_rows, rows - first);
            for (std::size_t r = 0; r != taken; ++r)
                matrix.read(first + r, tile.data() + r * dimension);
            quorvex_error_t error = nullptr;
            quorvex_cast(quorvex_scalar_f64_k, kind, dimension, taken, tile.data(), output.data() + first * bytes,
                         &error);
            // Only this run of tiles ends; the others carry on, so after a failure the output may
            // be partly zeros.
            if (error) {
                failure.note(error);
                return;
            }
        }
    });
    // `run_split` has joined its threads by now, so the message is read without a race.
    return failure.message;
}
