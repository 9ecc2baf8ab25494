#pragma once

#include "engine/dense/search_options.hpp"
#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// The engine's form of a caller's per-search settings; NULL asks for none.
inline search_options_t search_options_of(quorvex_search_options_t const* options) noexcept {
    if (!options)
        return {};
    return {options->expansion, options->rerank_depth};
}

} // namespace ostra::quorvex::flat
