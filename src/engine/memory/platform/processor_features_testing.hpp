#pragma once

// The processor a test pretends to run on: hiding features lets every kernel
// set, and every choice among them, run on a processor that has more.

#include "engine/memory/platform/processor_features.hpp"

namespace ostra::quorvex::detail {

/// Test hook: from now on `processor_features()` reports false for every
/// feature that is true in `hidden` (a feature the processor lacks stays
/// false). An all-false `hidden`, the initial state, hides nothing; the test
/// that hides features shows them again. A choice made by the features
/// before the change stands (the active kernel set, for one); whatever asks
/// again sees the change.
void hide_processor_features(processor_features_t const& hidden) noexcept;

/// What `hide_processor_features` hides now.
processor_features_t hidden_processor_features() noexcept;

} // namespace ostra::quorvex::detail
