#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/metric_kind.hpp"
#include "engine/metrics/scalar_kind.hpp"

namespace ostra::quorvex {

/// Measures two vectors given by address, whatever their scalar type: a
/// built-in routine chosen for (metric, scalar kind, dimensions), or a caller's
/// function. Smaller is closer. The value owns nothing and is copied freely;
/// it is usable exactly when it has both an invoker and a routine.
class metric_punned_t {
  public:
    /// Built-in routines: (first, second, element count) as pointer-sized integers.
    using routine_t = float (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t);
    /// A caller's function of two vector addresses.
    using caller_routine_t = float (*)(void const*, void const*);
    using caller_routine_with_state_t = float (*)(void const*, void const*, void*);

    metric_punned_t() noexcept = default;

    /// The built-in routine for the pair, or an unusable metric when there is
    /// none: an unknown metric kind, a numeric metric over packed bits or over a
    /// kind without arithmetic, a bit metric over a kind zero bits wide, or
    /// haversine over fewer than two dimensions. Never fails.
    static metric_punned_t builtin(std::size_t dimensions, metric_kind_t metric_kind,
                                   scalar_kind_t scalar_kind) noexcept;

    /// Wraps a caller's function. Without state it is called with the two
    /// vectors only; with a non-null state it receives that state as a third,
    /// pointer-sized argument on every call.
    static metric_punned_t from_caller(std::size_t dimensions, metric_kind_t metric_kind,
                                       scalar_kind_t scalar_kind, caller_routine_t routine,
                                       void* state = nullptr) noexcept;

    /// Wraps a caller's function of three arguments, which receives `state`
    /// on every call, null included.
    static metric_punned_t from_caller_with_state(std::size_t dimensions, metric_kind_t metric_kind,
                                                  scalar_kind_t scalar_kind, caller_routine_with_state_t routine,
                                                  void* state) noexcept;

    /// The caller's own vector (query, new vector, dataset row) goes first.
    float operator()(void const* first, void const* second) const noexcept {
        return (this->*invoker_)(first, second);
    }

    /// Measures `query` against `count` vectors at `vectors[0..count)`, writing
    /// `distances[i]` with exactly the bits `(*this)(query, vectors[i])` gives.
    /// `query` goes first, as in the single-pair call. Every address must be
    /// valid; a caller-supplied metric is called once per pair. Built-in
    /// metrics with a batched kernel run the process's active kernel set.
    void batch(void const* query, void const* const* vectors, std::size_t count, float* distances) const noexcept;

    /// True for the built-in cosines: their distance is `cosine_from_sums` of
    /// the cross sum and each vector's own sum of squares, so a caller may
    /// sum those once per vector and hand them in.
    bool takes_squares() const noexcept { return cosine_routine_ != nullptr; }
    /// The sum of squares of `vector` as the built-in cosine over this scalar
    /// kind sums it, widened exactly to binary64, whatever the metric kind:
    /// it depends on the scalar kind and the dimensions alone. 0 for a kind
    /// without a cosine.
    double squares(void const* vector) const noexcept;
    /// Exactly `(*this)(first, second)` of a metric that takes squares, with
    /// the two vectors' `squares` given.
    float from_squares(void const* first, double first_squares, void const* second,
                       double second_squares) const noexcept {
        return cosine_routine_(first, first_squares, second, second_squares, static_cast<std::size_t>(routine_arg_));
    }
    /// Exactly `batch(query, vectors, count, distances)` of a metric that
    /// takes squares, with `query_squares` and `squares[0..count)` given.
    void batch_from_squares(void const* query, double query_squares, void const* const* vectors,
                            double const* squares, std::size_t count, float* distances) const noexcept;

    float invoke_array_array(void const* first, void const* second) const noexcept;
    float invoke_array_array_third(void const* first, void const* second) const noexcept;

    bool usable() const noexcept { return invoker_ != nullptr && routine_ != 0; }
    std::size_t dimensions() const noexcept { return static_cast<std::size_t>(dimensions_); }
    metric_kind_t metric_kind() const noexcept { return metric_kind_; }
    scalar_kind_t scalar_kind() const noexcept { return scalar_kind_; }
    std::size_t bytes_per_vector() const noexcept { return quorvex::bytes_per_vector(dimensions(), scalar_kind_); }
    /// True when swapping the two vectors gives the same bits: the built-in
    /// metrics with batched kernels. Caller-supplied metrics never claim it.
    bool symmetric() const noexcept { return kernel_slot_ != kernel_slot_t::none_k; }
    /// The batched kernel of a built-in routine, `none_k` for the others.
    kernel_slot_t kernel_slot() const noexcept { return kernel_slot_; }
    /// "serial" for a usable metric, "uninitialized" otherwise.
    char const* isa_name() const noexcept { return usable() ? "serial" : "uninitialized"; }

  private:
    using cosine_routine_t = float (*)(void const*, double, void const*, double, std::size_t) noexcept;
    using invoker_t = float (metric_punned_t::*)(void const*, void const*) const noexcept;

    /// How the routine is called; null in a default-constructed metric.
    invoker_t invoker_ = nullptr;
    /// Address of the routine; 0 when the requested pair has none.
    std::uintptr_t routine_ = 0;
    /// Third argument: the element count of a built-in routine, or the caller's state.
    std::uintptr_t routine_arg_ = 0;
    /// Scalars per vector, bits for packed-bit vectors.
    std::uint64_t dimensions_ = 0;
    metric_kind_t metric_kind_ = metric_kind_t::unknown_k;
    /// The kind in which the vectors measured are stored.
    scalar_kind_t scalar_kind_ = scalar_kind_t::unknown_k;
    /// The batched kernel of a built-in routine, `none_k` when it has none.
    kernel_slot_t kernel_slot_ = kernel_slot_t::none_k;
    /// The cosine from given sums of squares; null for every other routine.
    cosine_routine_t cosine_routine_ = nullptr;
};

} // namespace ostra::quorvex
