#pragma once

#include <cstddef>

namespace ostra::quorvex {

/// Settings of one search that would otherwise come from the index, so that
/// searches running at once may differ without changing the index.
struct search_options_t {
    /// Beam width of this search; 0 for the index's search expansion.
    std::size_t expansion = 0;
    /// Candidates a walk on codes ranks by exact distance in this search; 0
    /// for the index's re-rank depth.
    std::size_t rerank_depth = 0;
};

} // namespace ostra::quorvex
