#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench_common.hpp"

namespace ostra::quorvex::bench {

/// Base vectors that are indexed and queries that are searched for.
struct dataset_t {
    /// Names the data in reports and in the ground-truth cache's file name.
    std::string name;
    matrix_t base;
    matrix_t queries;
};

/// Where the Debian package dataset-fashion-mnist puts its files.
inline constexpr char const default_idx_directory[] = "/usr/share/datasets/fashion-mnist";

/// Reads train-images-idx3-ubyte(.gz) as the base and t10k-images-idx3-ubyte(.gz)
/// as the queries from `directory`, converting the bytes to floats. Throws
/// std::runtime_error with the file's name when a file is missing or malformed.
dataset_t load_idx_dataset(std::string const& directory, std::string const& name);

/// Draws `base_count` base vectors and `query_count` queries from one mixture
/// of `clusters` isotropic Gaussians in `dimensions` dimensions, the same for
/// the same arguments on every machine.
dataset_t make_synthetic_dataset(std::size_t base_count, std::size_t query_count, std::size_t dimensions,
                                 std::size_t clusters);

/// Keeps the first `count` rows; a larger count keeps them all.
void truncate_rows(matrix_t& matrix, std::size_t count);

/// A copy of `matrix` with every row scaled to unit Euclidean length; zero rows stay zero.
matrix_t normalized(matrix_t const& matrix);

/// A 64-bit FNV-1a digest of the values, which tells a ground-truth cache
/// made for other data from one made for this.
std::uint64_t digest(matrix_t const& matrix);

} // namespace ostra::quorvex::bench
