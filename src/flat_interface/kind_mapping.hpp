#pragma once

#include "engine/metrics/metric_kind.hpp"
#include "engine/metrics/scalar_kind.hpp"
#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// Flat metric enumerators to the engine's letters; values outside 1 to 10 give `unknown_k`.
metric_kind_t metric_kind_to_internal(quorvex_metric_kind_t kind) noexcept;
/// The engine's letters to flat enumerators; any other code gives 0.
quorvex_metric_kind_t metric_kind_to_flat(metric_kind_t kind) noexcept;
/// Flat scalar enumerators to the engine's codes; values outside 1 to 6 give `unknown_k`.
scalar_kind_t scalar_kind_to_internal(quorvex_scalar_kind_t kind) noexcept;
/// The engine's codes to flat enumerators; any other code gives 0.
quorvex_scalar_kind_t scalar_kind_to_flat(scalar_kind_t kind) noexcept;

} // namespace ostra::quorvex::flat
