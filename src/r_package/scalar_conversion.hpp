#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "flat_interface/quorvex.h"
#include "r_package/matrix_rows.hpp"

/// Bytes of one vector of `dimension` components of `kind` (bits for b1).
std::size_t vector_bytes(quorvex_scalar_kind_t kind, std::size_t dimension);

/// Converts the rows of a matrix into `kind`, one vector
/// after the other, through the engine's own conversion (quorvex_cast), so
/// that the bytes are exactly those an index of the kind stores for the row.
/// Each thread transposes tiles of rows into a buffer of its own and converts
/// a tile at once. Runs on `threads` native threads and touches no R object.
/// Returns a static message on failure, else null.
quorvex_error_t convert_rows(matrix_rows_t const& matrix, quorvex_scalar_kind_t kind, std::size_t threads,
                             std::vector<std::uint8_t>& output);
