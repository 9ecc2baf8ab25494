#pragma once

#include <cstddef>

#include <cpp11.hpp>

#include "flat_interface/quorvex.h"

/// The list(ids = , distances = ) R returns for a batch of searches: two
/// `rows` by `wanted` matrices, column-major, from `wanted` keys and
/// distances per query, query after query. Each key becomes the R id of the
/// same 32 bits. With `found` given, only the first found[row] results of a
/// row are present and the rest are NA; without it every result is present.
cpp11::writable::list result_matrices(std::size_t rows, std::size_t wanted, quorvex_key_t const* keys,
                                      quorvex_distance_t const* distances, std::size_t const* found = nullptr);
