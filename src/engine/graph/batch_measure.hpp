#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// How the graph measures many slots at once through whatever metric its
// caller hands it. A metric may offer `batch(first, slots, count, distances)`
// for a vector address or a slot as `first`; one that does not is called once
// per slot. Either way `distances[i]` is exactly `metric(first, slots[i])`,
// so batching changes what the processor does, never a result. A metric may
// also offer `prefetch(slot)`, a hint with no effect on any result.

namespace ostra::quorvex {

namespace detail {

/// Slots gathered before they are measured together: a full level-0 list of
/// the default shape fits, and the scratch stays on the stack.
inline constexpr std::size_t measure_batch_slots = 64;

template <typename metric_at, typename first_at, typename = void> struct measures_batches_t : std::false_type {};

template <typename metric_at, typename first_at>
struct measures_batches_t<metric_at, first_at,
                          std::void_t<decltype(std::declval<metric_at&>().batch(
                              std::declval<first_at>(), std::declval<std::uint32_t const*>(), std::size_t{},
                              std::declval<float*>()))>> : std::true_type {};

template <typename metric_at, typename = void> struct prefetches_t : std::false_type {};

template <typename metric_at>
struct prefetches_t<metric_at, std::void_t<decltype(std::declval<metric_at&>().prefetch(std::uint32_t{}))>>
    : std::true_type {};

template <typename metric_at, typename = void> struct claims_symmetry_t : std::false_type {};

template <typename metric_at>
struct claims_symmetry_t<metric_at, std::void_t<decltype(bool(std::declval<metric_at&>().symmetric()))>>
    : std::true_type {};

template <typename metric_at, typename = void> struct says_batch_gain_t : std::false_type {};

template <typename metric_at>
struct says_batch_gain_t<metric_at, std::void_t<decltype(metric_at::gains_from_wider_batches)>> : std::true_type {};

} // namespace detail

/// True unless the metric says, through a constant
/// `gains_from_wider_batches`, that measuring more vectors per batch does not
/// pay for the ones measured in vain; a hint with no effect on any result.
template <typename metric_at> constexpr bool gains_from_wider_batches() noexcept {
    using plain_t = std::remove_cv_t<std::remove_reference_t<metric_at>>;
    if constexpr (detail::says_batch_gain_t<plain_t>::value)
        return plain_t::gains_from_wider_batches;
    else
        return true;
}

/// True when `metric(a, b)` and `metric(b, a)` give the same bits for every
/// pair of slots, which a metric says through `symmetric()`; false for a
/// metric that does not say.
template <typename metric_at> bool measures_symmetrically(metric_at& metric) noexcept {
    if constexpr (detail::claims_symmetry_t<metric_at>::value)
        return metric.symmetric();
    else
        return false;
}

/// Tells a metric that offers `prefetch(slot)` that `slot` is measured soon,
/// so that it can start fetching what the measuring reads; does nothing for
/// one that does not.
template <typename metric_at> void prefetch_slot(metric_at& metric, std::uint32_t slot) noexcept {
    if constexpr (detail::prefetches_t<metric_at>::value)
        metric.prefetch(slot);
}

/// Writes `distances[i]` = `metric(first, slots[i])` for every i below
/// `count`; `first` is the caller's vector address or a slot.
template <typename metric_at, typename first_at>
void measure_slots(metric_at& metric, first_at first, std::uint32_t const* slots, std::size_t count,
                   float* distances) noexcept {
    if constexpr (detail::measures_batches_t<metric_at, first_at>::value) {
        metric.batch(first, slots, count, distances);
    } else {
        for (std::size_t i = 0; i != count; ++i)
            distances[i] = metric(first, slots[i]);
    }
}

} // namespace ostra::quorvex
