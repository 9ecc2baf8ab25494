#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace test_support {

/// `count` vectors of `dimensions` standard normal components, one after the
/// other, the same for the same seed.
inline std::vector<float> random_vectors(std::size_t count, std::size_t dimensions, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal;
    std::vector<float> values(count * dimensions);
    for (float& value : values)
        value = normal(generator);
    return values;
}

} // namespace test_support
