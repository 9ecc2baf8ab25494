/*
 * Produces the vectors the benchmark indexes and searches, either from IDX image files or from a
 * seeded mixture of Gaussians, and offers ways to cut, scale and fingerprint them. Files go
 * through zlib: read_idx_bytes takes the header and the sizes with read_exactly, then turns the
 * payload into floats. The synthetic data comes from a single engine, so the order of draws
 * decides the values. truncate_rows changes its matrix in place, while normalized returns a copy.
 */
#include "dataset.hpp"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace ostra::quorvex::bench {
namespace {

struct gz_closer_t {
    void operator()(gzFile_s* file) const noexcept { gzclose(file); }
};
using gz_file_t = std::unique_ptr<gzFile_s, gz_closer_t>;

bool exists(std::string const& path) { return std::ifstream(path).good(); }

void read_exactly(gzFile file, void* buffer, std::size_t length, std::string const& path) {
    auto* cursor = static_cast<unsigned char*>(buffer);
    while (length != 0) {
        // gzread takes an unsigned count, so large payloads go in pieces.
        unsigned const piece = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
        int const got = gzread(file, cursor, piece);
        // gzread returns 0 at the end of the data and -1 on error, and both end the read with an
        // exception. A short positive count is no failure: the loop asks for the rest.
        if (got <= 0)
            throw std::runtime_error(path + ": truncated");
        cursor += got;
        length -= static_cast<std::size_t>(got);
    }
}

// IDX stores sizes with the highest byte first, so bytes 0, 0, 1, 2 give 258 whatever the
// machine's byte order.
std::uint32_t big_endian_32(unsigned char const* bytes) noexcept {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

/// Reads an IDX file of unsigned bytes with at least one dimension: the first
/// dimension counts the rows, the others multiply into the row's length.
matrix_t read_idx_bytes(std::string const& directory, std::string const& stem) {
    std::string path = directory + "/" + stem + ".gz";
    if (!exists(path))
        path = directory + "/" + stem;
    // gzopen reads uncompressed files transparently, so either name works.
    gz_file_t file(gzopen(path.c_str(), "rb"));
    if (!file)
        throw std::runtime_error(path + ": cannot open");

    unsigned char header[4];
    read_exactly(file.get(), header, sizeof header, path);
    unsigned const element_type = header[2];
    unsigned const dimension_count = header[3];
    if (header[0] != 0 || header[1] != 0 || element_type != 0x08 || dimension_count == 0)
        throw std::runtime_error(path + ": not an IDX file of unsigned bytes");

    matrix_t matrix;
    // Starting from 1 makes a file with a single dimension read as rows of one value. Sizes 3, 2,
    // 2 give 3 rows of 4 values.
    matrix.dimensions = 1;
    for (unsigned d = 0; d != dimension_count; ++d) {
        unsigned char size_bytes[4];
        read_exactly(file.get(), size_bytes, sizeof size_bytes, path);
        std::uint32_t const size = big_endian_32(size_bytes);
        if (d == 0)
            matrix.count = size;
        else
            matrix.dimensions *= size;
    }

    std::vector<unsigned char> bytes(matrix.count * matrix.dimensions);
    read_exactly(file.get(), bytes.data(), bytes.size(), path);
    matrix.values.assign(bytes.begin(), bytes.end());
    return matrix;
}

} // namespace

dataset_t load_idx_dataset(std::string const& directory, std::string const& name) {
    dataset_t dataset;
    dataset.name = name;
    dataset.base = read_idx_bytes(directory, "train-images-idx3-ubyte");
    dataset.queries = read_idx_bytes(directory, "t10k-images-idx3-ubyte");
    if (dataset.base.dimensions != dataset.queries.dimensions)
        throw std::runtime_error(directory + ": base and query images differ in size");
    return dataset;
}

dataset_t make_synthetic_dataset(std::size_t base_count, std::size_t query_count, std::size_t dimensions,
                                 std::size_t clusters) {
    // A fixed engine and seed, and distributions written out here rather than
    // the standard library's, whose output differs between implementations.
    std::mt19937_64 engine(20261222);
    // The top 53 bits fill a double's precision, and the added half keeps the result above 0, so
    // the logarithm in gaussian stays finite.
    auto uniform = [&engine] { return (static_cast<double>(engine() >> 11) + 0.5) * 0x1.0p-53; };
    // Box-Muller: two uniform draws make one normal value.
    auto gaussian = [&uniform] {
        return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    };

    // Zero clusters become one, since draw takes a remainder by this count.
    clusters = clusters ? clusters : 1;
    std::vector<double> centres(clusters * dimensions);
    for (double& component : centres)
        component = gaussian();

    // The spread within a cluster is half the spread of the centres, so that
    // clusters overlap the way real embeddings do rather than separating cleanly.
    auto draw = [&](std::size_t count) {
        matrix_t matrix;
        matrix.count = count;
        matrix.dimensions = dimensions;
        matrix.values.resize(count * dimensions);
        for (std::size_t i = 0; i != count; ++i) {
            double const* centre = centres.data() + (engine() % clusters) * dimensions;
            float* row = matrix.row(i);
            for (std::size_t d = 0; d != dimensions; ++d)
                row[d] = static_cast<float>(centre[d] + 0.5 * gaussian());
        }
        return matrix;
    };

    dataset_t dataset;
    dataset.name = "synthetic-" + std::to_string(base_count) + "x" + std::to_string(dimensions) + "-c" +
                   std::to_string(clusters);
    // The base comes first from the shared engine, so changing only query_count leaves the base
    // vectors the same.
    dataset.base = draw(base_count);
    dataset.queries = draw(query_count);
    return dataset;
}

void truncate_rows(matrix_t& matrix, std::size_t count) {
    if (count >= matrix.count)
        return;
    matrix.count = count;
    matrix.values.resize(count * matrix.dimensions);
    // resize alone keeps the old capacity, so the dropped rows would go on occupying memory.
    matrix.values.shrink_to_fit();
}

matrix_t normalized(matrix_t const& matrix) {
    matrix_t result = matrix;
    for (std::size_t i = 0; i != result.count; ++i) {
        float* row = result.row(i);
        double sum = 0;
        for (std::size_t d = 0; d != result.dimensions; ++d)
            sum += double(row[d]) * row[d];
        // A zero row has no direction, and scaling it would divide by zero, so it stays as it is.
        // A row {3, 4} has sum 25 and scale 0.2, and becomes {0.6, 0.8}.
        if (sum == 0)
            continue;
        double const scale = 1 / std::sqrt(sum);
        for (std::size_t d = 0; d != result.dimensions; ++d)
            row[d] = static_cast<float>(row[d] * scale);
    }
    return result;
}

std::uint64_t digest(matrix_t const& matrix) {
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](void const* data, std::size_t length) {
        auto const* bytes = static_cast<unsigned char const*>(data);
        for (std::size_t i = 0; i != length; ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
    };
    // The shape goes in before the values, so the same twelve floats laid out as 2 by 6 or 3 by 4
    // feed different bytes to the hash.
    mix(&matrix.count, sizeof matrix.count);
    mix(&matrix.dimensions, sizeof matrix.dimensions);
    mix(matrix.values.data(), matrix.values.size() * sizeof(float));
    return hash;
}

} // namespace ostra::quorvex::bench
