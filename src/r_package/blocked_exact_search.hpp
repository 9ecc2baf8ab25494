#pragma once

#include <cstddef>
#include <cstdint>

#include "flat_interface/quorvex.h"

/// The exact `wanted` nearest of `count` vectors for each of `rows` queries,
/// all packed one after the other in `kind` with `dimension` components, on
/// `threads` native threads. Writes `wanted` positions among the vectors and
/// their distances per query, query after query, into `keys` and
/// `distances`. `wanted` must not exceed `count`. Touches no R object.
/// Returns the first failure's static message, else null.
quorvex_error_t blocked_exact_search(std::uint8_t const* vectors, std::size_t count, std::uint8_t const* queries,
                                     std::size_t rows, quorvex_scalar_kind_t kind, std::size_t dimension,
                                     quorvex_metric_kind_t metric, std::size_t wanted, std::size_t threads,
                                     quorvex_key_t* keys, quorvex_distance_t* distances);
