/*
 * Binds a metric and a scalar kind to a distance routine held as a plain integer address, then
 * measures pairs and batches through it. The built-in path looks up a serial routine and, when one
 * exists, a kernel slot and a cosine routine that takes ready sums of squares; the caller paths
 * store a supplied routine instead. The stored invoker casts the address back to a function
 * pointer, and the routine's extra argument is either an element count or a caller's state.
 * Batches try the active kernel set first and otherwise go pair by pair. A routine of 0 means the
 * combination is not supported.
 */
#include "engine/metrics/metric_punned.hpp"

#include "engine/metrics/batch_histogram.hpp"
#include "engine/metrics/bit_metrics.hpp"
#include "engine/metrics/numeric_metrics.hpp"

namespace ostra::quorvex {
namespace {

/// Runs a functor over two vectors of equal length and rounds its result to binary32.
template <typename metric_at>
float equidimensional_(std::uintptr_t first, std::uintptr_t second, std::uintptr_t count) {
    return static_cast<float>(metric_at{}(reinterpret_cast<void const*>(first),
                                          reinterpret_cast<void const*>(second),
                                          static_cast<std::size_t>(count)));
}

// Every instantiation has the same three-integer signature whatever the metric and scalar, so one
// integer field can hold any of them and `invoke_array_array_third` can call them all through one
// pointer type. Changing the parameters of `equidimensional_` means changing that type too.
template <typename metric_at> std::uintptr_t address_of_() noexcept {
    return reinterpret_cast<std::uintptr_t>(&equidimensional_<metric_at>);
}

/// A numeric functor over the four float kinds: the narrow ones sum in
/// binary32, binary64 vectors in `f64_accumulator_at`.
template <template <typename, typename> class metric_at, typename f64_accumulator_at>
std::uintptr_t numeric_routine_(scalar_kind_t kind) noexcept {
    // Signed bytes and packed bits have no case and yield 0, so a metric that supports signed
    // bytes must choose its own functor before coming here.
    switch (kind) {
    case scalar_kind_t::bf16_k: return address_of_<metric_at<bf16_bits_t, float>>();
    case scalar_kind_t::f64_k: return address_of_<metric_at<double, f64_accumulator_at>>();
    case scalar_kind_t::f32_k: return address_of_<metric_at<float, float>>();
    case scalar_kind_t::f16_k: return address_of_<metric_at<f16_bits_t, float>>();
    default: return 0;
    }
}

// Gives the serial routine's address, or 0 when the metric cannot measure this scalar kind. A
// metric added here without a case in `kernel_slot_for_` still works, one pair at a time.
std::uintptr_t routine_for_(metric_kind_t metric, scalar_kind_t scalar, std::size_t dimensions) noexcept {
    bool const has_bits = bits_per_scalar(scalar) != 0;
    bool const is_i8 = scalar == scalar_kind_t::i8_k;
    switch (metric) {
    case metric_kind_t::hamming_k:
        return has_bits ? address_of_<metric_hamming_gt<b1x8_t, std::uint64_t>>() : 0;
    case metric_kind_t::jaccard_k:
    case metric_kind_t::tanimoto_k:
        return has_bits ? address_of_<metric_tanimoto_gt<b1x8_t, float>>() : 0;
    case metric_kind_t::sorensen_k:
        return has_bits ? address_of_<metric_sorensen_gt<b1x8_t, float>>() : 0;
    case metric_kind_t::cos_k:
        return is_i8 ? address_of_<metric_cos_i8_t>() : numeric_routine_<metric_cos_gt, double>(scalar);
    case metric_kind_t::ip_k:
        return is_i8 ? address_of_<metric_ip_gt<std::int8_t, float>>() : numeric_routine_<metric_ip_gt, double>(scalar);
    case metric_kind_t::l2sq_k:
        return is_i8 ? address_of_<metric_l2sq_i8_t>() : numeric_routine_<metric_l2sq_gt, double>(scalar);
    case metric_kind_t::manhattan_k:
        return is_i8 ? address_of_<metric_manhattan_i8_t>() : numeric_routine_<metric_manhattan_gt, double>(scalar);
    // Unlike the cosine, inner product, L2 and Manhattan cases, this one and the divergence pass
    // `float` as the accumulator even for binary64 vectors.
    case metric_kind_t::pearson_k:
        return is_i8 ? address_of_<metric_pearson_gt<std::int8_t, float>>()
                     : numeric_routine_<metric_pearson_gt, float>(scalar);
    // There is no signed-byte choice here, so i8 falls to the default of `numeric_routine_` and
    // gives 0.
    case metric_kind_t::divergence_k: return numeric_routine_<metric_divergence_gt, float>(scalar);
    case metric_kind_t::haversine_k:
        // Haversine reads a latitude and a longitude from every vector.
        if (dimensions < 2)
            return 0;
        if (scalar == scalar_kind_t::f64_k)
            return address_of_<metric_haversine_gt<double, double>>();
        if (scalar == scalar_kind_t::f32_k)
            return address_of_<metric_haversine_gt<float, float>>();
        return 0;
    default: return 0;
    }
}

/// The batched kernel that reproduces the routine `routine_for_` picks.
kernel_slot_t kernel_slot_for_(metric_kind_t metric, scalar_kind_t scalar, std::size_t elements) noexcept {
    // Picks among five slots by scalar kind; the arguments must keep the order f64, f32, f16,
    // bf16, i8, since all have the same type and a swap would compile unnoticed.
    auto const numeric = [scalar](kernel_slot_t f64, kernel_slot_t f32, kernel_slot_t f16, kernel_slot_t bf16,
                                  kernel_slot_t i8) {
        switch (scalar) {
        case scalar_kind_t::f64_k: return f64;
        case scalar_kind_t::f32_k: return f32;
        case scalar_kind_t::f16_k: return f16;
        case scalar_kind_t::bf16_k: return bf16;
        case scalar_kind_t::i8_k: return i8;
        default: return kernel_slot_t::none_k;
        }
    };
    // The bit routines read `elements` whole bytes whatever the kind, and so do their kernels.
    switch (metric) {
    case metric_kind_t::ip_k:
        return numeric(kernel_slot_t::ip_f64_k, kernel_slot_t::ip_f32_k, kernel_slot_t::ip_f16_k,
                       kernel_slot_t::ip_bf16_k, kernel_slot_t::ip_i8_k);
    case metric_kind_t::cos_k:
        return numeric(kernel_slot_t::cos_f64_k, kernel_slot_t::cos_f32_k, kernel_slot_t::cos_f16_k,
                       kernel_slot_t::cos_bf16_k, kernel_slot_t::cos_i8_k);
    case metric_kind_t::l2sq_k:
        return numeric(kernel_slot_t::l2sq_f64_k, kernel_slot_t::l2sq_f32_k, kernel_slot_t::l2sq_f16_k,
                       kernel_slot_t::l2sq_bf16_k, kernel_slot_t::l2sq_i8_k);
    case metric_kind_t::manhattan_k:
        // The kernel sums signed bytes in binary32, which holds every integer only up to 2^24 =
        // 16777216. One difference can reach 255, so in the worst case 65793 elements sum to
        // 16777215 and one more could pass the limit. Vectors above the maximum stay with the
        // serial routine.
        if (scalar == scalar_kind_t::i8_k && elements > manhattan_i8_kernel_max_elements)
            return kernel_slot_t::none_k;
        return numeric(kernel_slot_t::manhattan_f64_k, kernel_slot_t::manhattan_f32_k, kernel_slot_t::manhattan_f16_k,
                       kernel_slot_t::manhattan_bf16_k, kernel_slot_t::manhattan_i8_k);
    case metric_kind_t::hamming_k: return kernel_slot_t::hamming_b1x8_k;
    case metric_kind_t::jaccard_k:
    case metric_kind_t::tanimoto_k:
        // `elements` counts bytes here, not bits. Longer vectors get no kernel and are measured by
        // the serial routine.
        return elements <= bit_kernel_max_bytes ? kernel_slot_t::tanimoto_b1x8_k : kernel_slot_t::none_k;
    case metric_kind_t::sorensen_k:
        return elements <= bit_kernel_max_bytes ? kernel_slot_t::sorensen_b1x8_k : kernel_slot_t::none_k;
    // Pearson, divergence and haversine end here: they have serial routines but no batched kernel.
    default: return kernel_slot_t::none_k;
    }
}

/// The float cosines from their cross sum and the given sums of squares,
/// rounded as the accumulator holds them.
template <typename scalar_at, typename accumulator_at>
float cosine_from_squares_(void const* first, double first_squares, void const* second, double second_squares,
                           std::size_t count) noexcept {
    // Only the products are summed here. Casting the given squares to the accumulator type loses
    // nothing when they come from `squares`, which summed them in that same type before widening
    // to double.
    accumulator_at const ab = cross_sum_gt<scalar_at, accumulator_at>{}(first, second, count);
    return static_cast<float>(cosine_from_sums(ab, static_cast<accumulator_at>(first_squares),
                                               static_cast<accumulator_at>(second_squares)));
}

float cosine_i8_from_squares_(void const* first, double first_squares, void const* second, double second_squares,
                              std::size_t count) noexcept {
    // The cross sum is rounded to binary32 once, after it is complete, and the squares are brought
    // to the same precision before the division.
    float const ab = static_cast<float>(cross_sum_i8_t{}(first, second, count));
    return cosine_from_sums(ab, static_cast<float>(first_squares), static_cast<float>(second_squares));
}

using cosine_routine_t = float (*)(void const*, double, void const*, double, std::size_t) noexcept;

// Null for every metric but the cosine, and for packed bits.
cosine_routine_t cosine_routine_for_(metric_kind_t metric, scalar_kind_t scalar) noexcept {
    if (metric != metric_kind_t::cos_k)
        return nullptr;
    switch (scalar) {
    case scalar_kind_t::bf16_k: return &cosine_from_squares_<bf16_bits_t, float>;
    case scalar_kind_t::f64_k: return &cosine_from_squares_<double, double>;
    case scalar_kind_t::f32_k: return &cosine_from_squares_<float, float>;
    case scalar_kind_t::f16_k: return &cosine_from_squares_<f16_bits_t, float>;
    case scalar_kind_t::i8_k: return &cosine_i8_from_squares_;
    default: return nullptr;
    }
}

std::size_t element_count_(std::size_t dimensions, scalar_kind_t scalar) noexcept {
    // Packed bits round up to whole bytes: 10 dimensions give 17 / 8 = 2 bytes, and 0 give 0.
    // Other kinds have one element per dimension.
    return scalar == scalar_kind_t::b1x8_k ? (dimensions + 7) / 8 : dimensions;
}

} // namespace

metric_punned_t metric_punned_t::builtin(std::size_t dimensions, metric_kind_t metric_kind,
                                         scalar_kind_t scalar_kind) noexcept {
    metric_punned_t metric;
    metric.invoker_ = &metric_punned_t::invoke_array_array_third;
    metric.routine_ = routine_for_(metric_kind, scalar_kind, dimensions);
    // Must be set before the kernel slot is chosen below, which compares this count with the
    // kernels' length limits.
    metric.routine_arg_ = element_count_(dimensions, scalar_kind);
    metric.dimensions_ = dimensions;
    metric.metric_kind_ = metric_kind;
    metric.scalar_kind_ = scalar_kind;
    // The slot lookup does not repeat the checks of `routine_for_`: it returns the Hamming slot
    // for any scalar kind, for instance. Without this test an unsupported metric could still carry
    // a kernel.
    if (metric.routine_ != 0) {
        metric.kernel_slot_ = kernel_slot_for_(metric_kind, scalar_kind, metric.routine_arg_);
        metric.cosine_routine_ = cosine_routine_for_(metric_kind, scalar_kind);
    }
    return metric;
}

metric_punned_t metric_punned_t::from_caller(std::size_t dimensions, metric_kind_t metric_kind,
                                             scalar_kind_t scalar_kind, caller_routine_t routine,
                                             void* state) noexcept {
    // No kernel slot or cosine routine is assigned for a caller's routine, so both keep the
    // defaults of the class.
    metric_punned_t metric;
    metric.routine_ = reinterpret_cast<std::uintptr_t>(routine);
    if (state) {
        metric.invoker_ = &metric_punned_t::invoke_array_array_third;
        metric.routine_arg_ = reinterpret_cast<std::uintptr_t>(state);
    } else {
        metric.invoker_ = &metric_punned_t::invoke_array_array;
        // `invoke_array_array` passes the two vectors alone, so the routine never receives this
        // count.
        metric.routine_arg_ = element_count_(dimensions, scalar_kind);
    }
    metric.dimensions_ = dimensions;
    metric.metric_kind_ = metric_kind;
    metric.scalar_kind_ = scalar_kind;
    return metric;
}

metric_punned_t metric_punned_t::from_caller_with_state(std::size_t dimensions, metric_kind_t metric_kind,
                                                        scalar_kind_t scalar_kind,
                                                        caller_routine_with_state_t routine, void* state) noexcept {
    metric_punned_t metric;
    metric.routine_ = reinterpret_cast<std::uintptr_t>(routine);
    metric.invoker_ = &metric_punned_t::invoke_array_array_third;
    // The state is passed on even when null, unlike in `from_caller`, where null selects the
    // two-argument call. Only the address is kept, so the state must stay valid for as long as the
    // metric is called.
    metric.routine_arg_ = reinterpret_cast<std::uintptr_t>(state);
    metric.dimensions_ = dimensions;
    metric.metric_kind_ = metric_kind;
    metric.scalar_kind_ = scalar_kind;
    return metric;
}

void metric_punned_t::batch(void const* query, void const* const* vectors, std::size_t count,
                            float* distances) const noexcept {
    count_batch(count);
    // A lane-serial kernel fills its unused lanes with copies of the last vector, so for a single
    // vector it would do a whole register's work for one result; the serial routine takes that
    // case. Other kernels run even for one vector. A null entry in the active set also leads to
    // the loop below.
    if (kernel_slot_ != kernel_slot_t::none_k && (count > 1 || !lane_serial(kernel_slot_)))
        if (batch_kernel_t const kernel = active_kernel_set().kernels[static_cast<std::size_t>(kernel_slot_)]) {
            // `routine_arg_` is an element count here because only `builtin` assigns a slot; with
            // a caller's state it would be an address.
            kernel(query, vectors, count, static_cast<std::size_t>(routine_arg_), distances);
            return;
        }
    for (std::size_t i = 0; i != count; ++i)
        distances[i] = (*this)(query, vectors[i]);
}

double metric_punned_t::squares(void const* vector) const noexcept {
    // Uses the dimensions rather than `routine_arg_`, which may hold a caller's state.
    std::size_t const count = dimensions();
    switch (scalar_kind_) {
    case scalar_kind_t::bf16_k: return squares_sum_gt<bf16_bits_t, float>{}(vector, count);
    case scalar_kind_t::f64_k: return squares_sum_gt<double, double>{}(vector, count);
    case scalar_kind_t::f32_k: return squares_sum_gt<float, float>{}(vector, count);
    case scalar_kind_t::f16_k: return squares_sum_gt<f16_bits_t, float>{}(vector, count);
    // Rounded to binary32 before widening, so `cosine_i8_from_squares_` gets the same value back
    // from its cast. 1101 elements of 127 sum to 17758029, which becomes 17758028.
    case scalar_kind_t::i8_k: return static_cast<float>(squares_sum_i8_t{}(vector, count));
    default: return 0;
    }
}

void metric_punned_t::batch_from_squares(void const* query, double query_squares, void const* const* vectors,
                                         double const* squares, std::size_t count, float* distances) const noexcept {
    count_batch(count);
    // `squares[i]` must belong to `vectors[i]`, and all sums should come from `squares` so that
    // their rounding matches the accumulators. The single-vector rule is that of `batch`; a null
    // entry in the cosine table falls through to the pairwise loop.
    if (count > 1 || !lane_serial(kernel_slot_))
        if (cosine_kernel_t const kernel = active_kernel_set().cosine[static_cast<std::size_t>(kernel_slot_)]) {
            kernel(query, query_squares, vectors, squares, count, static_cast<std::size_t>(routine_arg_), distances);
            return;
        }
    for (std::size_t i = 0; i != count; ++i)
        distances[i] = from_squares(query, query_squares, vectors[i], squares[i]);
}

float metric_punned_t::invoke_array_array(void const* first, void const* second) const noexcept {
    // Casts back to the type `from_caller` was given, which is valid only while this invoker is
    // paired with a routine stored without state.
    return reinterpret_cast<caller_routine_t>(routine_)(first, second);
}

float metric_punned_t::invoke_array_array_third(void const* first, void const* second) const noexcept {
    // The third argument is the element count for built-in routines and the state's address for a
    // caller's; the invoker passes it on without telling them apart.
    return reinterpret_cast<routine_t>(routine_)(reinterpret_cast<std::uintptr_t>(first),
                                                 reinterpret_cast<std::uintptr_t>(second), routine_arg_);
}

} // namespace ostra::quorvex
