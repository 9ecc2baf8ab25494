/*
 * Checks quorvex_cast against the index itself. Vectors full of awkward values are made in each
 * source kind, cast to each target kind, and compared byte for byte with what an index of the
 * target kind returns after adding the same vectors. One seeded generator serves the whole sweep,
 * so adding a kind or a dimension count changes the inputs of the pairs after it. A second test
 * checks that refused calls report an error and leave the target alone.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "flat_interface/quorvex.h"

// quorvex_cast writes exactly the bytes an index of the target kind stores
// for a vector added in the source kind, for every pair of kinds.

namespace {

// Both loops of the sweep run over this list, giving 36 pairs that include each kind cast to
// itself.
quorvex_scalar_kind_t const all_kinds[] = {quorvex_scalar_f64_k,  quorvex_scalar_f32_k, quorvex_scalar_f16_k,
                                           quorvex_scalar_bf16_k, quorvex_scalar_i8_k,  quorvex_scalar_b1_k};

// Bytes one vector takes when packed without padding between vectors. Bits go eight to a byte,
// rounded up, so 13 dimensions take 2 bytes.
std::size_t vector_bytes(quorvex_scalar_kind_t kind, std::size_t dimensions) {
    switch (kind) {
    case quorvex_scalar_f64_k: return 8 * dimensions;
    case quorvex_scalar_f32_k: return 4 * dimensions;
    case quorvex_scalar_f16_k:
    case quorvex_scalar_bf16_k: return 2 * dimensions;
    case quorvex_scalar_i8_k: return dimensions;
    default: return (dimensions + 7) / 8;
    }
}

/// The limits and hard values of each kind, and ordinary ones, as bytes of
/// that kind: zeros of both signs, the extremes, values that round past the
/// narrower kinds' largest finite ones, subnormals, infinities and NaNs.
std::vector<unsigned char> hard_vectors(quorvex_scalar_kind_t kind, std::size_t dimensions, std::size_t count,
                                        std::mt19937& random) {
    double const inf = std::numeric_limits<double>::infinity();
    // The largest finite f16 is 65504: under rounding to nearest, 65519 falls back to it while
    // 65520 becomes infinity. 0x1p-24 is the smallest f16 subnormal and 0x1p-25 is the tie between
    // it and zero. 3.5e38 is beyond f32, and -3.4e38 fits f32 but rounds to infinity in bf16.
    double const values[] = {0.0,      -0.0,     1.0,       -1.0,     65504.0,   65520.0, -65519.0, 3.0e38,
                             -3.4e38,  3.5e38,   1.7e308,   -1.7e308, 0x1p-149,  0x1p-24, 0x1p-25,  -0x1p-140,
                             0x1p-1074, inf,     -inf,      std::nan(""), 0.3,   -2.5,    127.0,    -128.0};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(values) - 1);
    // Draws ints and narrows them later, because the standard does not allow character types in
    // this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    std::size_t const bytes = vector_bytes(kind, dimensions);
    std::vector<unsigned char> run(bytes * count);
    for (std::size_t v = 0; v != count; ++v)
        for (std::size_t i = 0; i != dimensions; ++i) {
            unsigned char* const at = run.data() + v * bytes;
            double const value = values[pick(random)];
            // In f32 the huge doubles turn into infinities and 0x1p-1074 turns into zero, so that
            // source kind has its own mix of hard values.
            float const single = static_cast<float>(value);
            std::uint32_t bits;
            std::memcpy(&bits, &single, 4);
            switch (kind) {
            case quorvex_scalar_f64_k: std::memcpy(at + 8 * i, &value, 8); break;
            case quorvex_scalar_f32_k: std::memcpy(at + 4 * i, &single, 4); break;
            case quorvex_scalar_f16_k:
            case quorvex_scalar_bf16_k: {
                // Raw halves cover every class of either 16-bit kind.
                std::uint16_t const half = static_cast<std::uint16_t>(byte(random) << 8 | byte(random));
                std::memcpy(at + 2 * i, &half, 2);
                break;
            }
            case quorvex_scalar_i8_k: at[i] = static_cast<unsigned char>(byte(random)); break;
            default:
                // One random byte is drawn per group of eight dimensions. With 13 dimensions the
                // unused bits of the second byte are random as well, so the cast must treat them
                // exactly as the index does.
                if (i % 8 == 0)
                    at[i / 8] = static_cast<unsigned char>(byte(random));
            }
        }
    return run;
}

/// The bytes an index storing `to` keeps for each vector added in `from`.
std::vector<unsigned char> stored_bytes(quorvex_scalar_kind_t from, quorvex_scalar_kind_t to, std::size_t dimensions,
                                        std::size_t count, unsigned char const* vectors) {
    quorvex_init_options_t options;
    // Clearing the whole structure leaves each option not set below at zero.
    std::memset(&options, 0, sizeof options);
    // Packed bits need a bitwise metric; the other kinds use l2sq. The metric serves to make the
    // index valid, since no search is run.
    options.metric_kind = to == quorvex_scalar_b1_k ? quorvex_metric_hamming_k : quorvex_metric_l2sq_k;
    options.scalar_kind = to;
    options.dimensions = dimensions;
    quorvex_error_t error = nullptr;
    quorvex_index_t const index = quorvex_init(&options, &error);
    EXPECT_EQ(error, nullptr);
    quorvex_reserve(index, count, &error);
    std::vector<unsigned char> stored(vector_bytes(to, dimensions) * count);
    for (std::size_t v = 0; v != count; ++v) {
        // Input addresses advance by the width of the source kind and output addresses by that of
        // the target kind. Reading back in the stored kind leaves no second conversion to blur the
        // comparison.
        quorvex_add(index, v, vectors + v * vector_bytes(from, dimensions), from, &error);
        EXPECT_EQ(error, nullptr) << error;
        quorvex_get(index, v, 1, stored.data() + v * vector_bytes(to, dimensions), to, &error);
        EXPECT_EQ(error, nullptr) << error;
    }
    quorvex_free(index, nullptr);
    return stored;
}

} // namespace

TEST(FlatCast, EveryPairOfKindsWritesTheBytesAnIndexStores) {
    std::mt19937 random(5);
    std::size_t const count = 6;
    // One dimension is the smallest case, 13 leaves a partial byte of bits and a remainder for
    // wide kernels, and 64 fills whole blocks.
    for (std::size_t dimensions : {1u, 13u, 64u})
        for (quorvex_scalar_kind_t from : all_kinds)
            for (quorvex_scalar_kind_t to : all_kinds) {
                std::vector<unsigned char> const source = hard_vectors(from, dimensions, count, random);
                // The extra last byte is a guard: its value must survive, showing that the cast
                // stops at the end of the last vector.
                std::vector<unsigned char> target(vector_bytes(to, dimensions) * count + 1, 0xA5);
                quorvex_error_t error = nullptr;
                quorvex_cast(from, to, dimensions, count, source.data(), target.data(), &error);
                ASSERT_EQ(error, nullptr) << error;
                std::vector<unsigned char> const expected = stored_bytes(from, to, dimensions, count, source.data());
                // Bytes are compared instead of values because NaNs never compare equal, while
                // zeros of opposite sign do. The length leaves out the guard byte.
                EXPECT_EQ(std::memcmp(target.data(), expected.data(), expected.size()), 0)
                    << "from " << from << " to " << to << " dimensions " << dimensions;
                EXPECT_EQ(target.back(), 0xA5) << "wrote past the last vector";
            }
}

TEST(FlatCast, RefusalsConvertNothing) {
    double const source[2] = {1, 2};
    // The starting value -5 appears in no source vector, so any conversion into the first cell
    // would be noticed.
    float target[2] = {-5, -5};
    // Each row spoils one argument and keeps the others valid, so the message can be tied to a
    // single cause.
    struct case_t {
        quorvex_scalar_kind_t from, to;
        void const* source;
        void* target;
        char const* message;
    } const cases[] = {
        {quorvex_scalar_kind_t(0), quorvex_scalar_f32_k, source, target, "Unknown scalar kind!"},
        {quorvex_scalar_f64_k, quorvex_scalar_kind_t(99), source, target, "Unknown scalar kind!"},
        {quorvex_scalar_f64_k, quorvex_scalar_f32_k, nullptr, target, "Null argument!"},
        {quorvex_scalar_f64_k, quorvex_scalar_f32_k, source, nullptr, "Null argument!"},
    };
    for (case_t const& c : cases) {
        quorvex_error_t error = nullptr;
        quorvex_cast(c.from, c.to, 2, 1, c.source, c.target, &error);
        EXPECT_STREQ(error, c.message);
        EXPECT_EQ(target[0], -5.0f);
    }
    quorvex_error_t error = nullptr;
    // Casting zero vectors succeeds even with null addresses, the same rule that empty batches
    // follow.
    quorvex_cast(quorvex_scalar_f64_k, quorvex_scalar_f32_k, 2, 0, nullptr, nullptr, &error);
    EXPECT_EQ(error, nullptr);
}
