#include "r_package/scalar_conversion.hpp"

#include <cstring>
#include "r_package/first_failure.hpp"

#include "r_package/row_split.hpp"

namespace {

/// One index of capacity for a single vector, used only to convert.
class scratch_index_t {
  public:
    scratch_index_t(quorvex_scalar_kind_t kind, std::size_t dimension, quorvex_error_t* error) noexcept {
        quorvex_init_options_t options;
        std::memset(&options, 0, sizeof options);
        // Any metric the kind has a routine for will do; none is measured.
        options.metric_kind = kind == quorvex_scalar_b1_k ? quorvex_metric_hamming_k : quorvex_metric_l2sq_k;
        options.scalar_kind = kind;
        options.dimensions = dimension;
        index_ = quorvex_init(&options, error);
        if (index_ && !*error)
            quorvex_reserve(index_, 1, error);
    }
    scratch_index_t(scratch_index_t const&) = delete;
    scratch_index_t& operator=(scratch_index_t const&) = delete;
    ~scratch_index_t() noexcept { quorvex_free(index_, nullptr); }

    void convert(double const* vector, quorvex_scalar_kind_t kind, void* output, quorvex_error_t* error) noexcept {
        quorvex_add(index_, 0, vector, quorvex_scalar_f64_k, error);
        if (*error)
            return;
        quorvex_get(index_, 0, 1, output, kind, error);
        quorvex_clear(index_, error);
    }

  private:
    quorvex_index_t index_ = nullptr;
};

} // namespace

std::size_t vector_bytes(quorvex_scalar_kind_t kind, std::size_t dimension) {
    switch (kind) {
    case quorvex_scalar_f64_k: return 8 * dimension;
    case quorvex_scalar_f32_k: return 4 * dimension;
    case quorvex_scalar_f16_k:
    case quorvex_scalar_bf16_k: return 2 * dimension;
    case quorvex_scalar_i8_k: return dimension;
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
    first_failure_t failure;
    run_split(rows, threads, [&](std::size_t begin, std::size_t end) {
        quorvex_error_t error = nullptr;
        std::vector<double> row_values(dimension);
        if (kind == quorvex_scalar_f64_k) {
            for (std::size_t row = begin; row != end; ++row) {
                matrix.read(row, row_values.data());
                std::memcpy(output.data() + row * bytes, row_values.data(), bytes);
            }
            return;
        }
        scratch_index_t scratch(kind, dimension, &error);
        for (std::size_t row = begin; row != end && !error; ++row) {
            matrix.read(row, row_values.data());
            scratch.convert(row_values.data(), kind, output.data() + row * bytes, &error);
        }
        if (error)
            failure.note(error);
    });
    return failure.message;
}
