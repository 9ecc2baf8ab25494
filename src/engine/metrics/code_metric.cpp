/*
 * Measures distances between signed 8-bit codes and writes the trailer that turns codes into a
 * sealed row. Sealing must come before the sealed batch path, whose kernels may rely on the stored
 * sums. That path falls back to the plain batch, which in turn falls back to the serial pairwise
 * operator.
 */
#include "engine/metrics/code_metric.hpp"

#include <cstring>

#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/numeric_metrics.hpp"

namespace ostra::quorvex {

float code_dot_i8(void const* a, void const* b, std::size_t count) noexcept {
    auto const x = static_cast<std::int8_t const*>(a);
    auto const y = static_cast<std::int8_t const*>(b);
    // A product reaches 16384 (-128 times -128), so 131072 of them would overflow a 32-bit sum.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i != count; ++i)
        sum += std::int32_t(x[i]) * std::int32_t(y[i]);
    // A zero sum comes out as negative zero, which compares equal to zero.
    return -static_cast<float>(sum);
}

void seal_code_row(void* row, std::size_t dimensions, float loss) noexcept {
    auto const bytes = static_cast<unsigned char*>(row);
    std::int32_t squares = 0, sum = 0;
    for (std::size_t i = 0; i != dimensions; ++i) {
        // The cast keeps the sign: byte 0xFF counts as -1, not 255.
        std::int32_t const code = static_cast<signed char>(bytes[i]);
        squares += code * code;
        sum += code;
    }
    // With 5 codes the offset is 8: bytes 5 to 7 are zeroed, squares go to 8, the sum to 12, the
    // loss to 16.
    std::size_t const offset = code_row_sums_offset(dimensions);
    std::memset(bytes + dimensions, 0, offset - dimensions);
    // Copying bytewise lets the row sit at any alignment.
    std::memcpy(bytes + offset, &squares, sizeof squares);
    std::memcpy(bytes + offset + sizeof squares, &sum, sizeof sum);
    std::memcpy(bytes + offset + sizeof squares + sizeof sum, &loss, sizeof loss);
}

float code_row_loss(void const* row, std::size_t dimensions) noexcept {
    float loss;
    // The 8 skips the two 32-bit sums, so it must follow the layout written by seal_code_row.
    std::memcpy(&loss, static_cast<unsigned char const*>(row) + code_row_sums_offset(dimensions) + 8, sizeof loss);
    return loss;
}

float code_metric_t::operator()(void const* first, void const* second) const noexcept {
    if (distance == code_distance_t::l2sq_k)
        return metric_l2sq_i8_t{}(first, second, dimensions);
    return code_dot_i8(first, second, dimensions);
}

void code_metric_t::batch(void const* query, void const* const* vectors, std::size_t count,
                          float* distances) const noexcept {
    kernel_set_t const& set = active_kernel_set();
    batch_kernel_t const kernel = distance == code_distance_t::l2sq_k
                                      ? set.kernels[static_cast<std::size_t>(kernel_slot_t::l2sq_i8_k)]
                                      : set.dot_i8;
    // A null entry means the active set has no such kernel.
    if (kernel) {
        kernel(query, vectors, count, dimensions, distances);
        return;
    }
    for (std::size_t i = 0; i != count; ++i)
        distances[i] = (*this)(query, vectors[i]);
}

void code_metric_t::batch_sealed(void const* query, void const* const* rows, std::size_t count,
                                 float* distances) const noexcept {
    kernel_set_t const& set = active_kernel_set();
    batch_kernel_t const kernel = distance == code_distance_t::l2sq_k ? set.code_l2sq : set.code_dot;
    if (kernel && dimensions <= code_row_max_dimensions) {
        kernel(query, rows, count, dimensions, distances);
        return;
    }
    // Sealed rows work here too, since their codes come first and the trailer is ignored.
    batch(query, rows, count, distances);
}

} // namespace ostra::quorvex
