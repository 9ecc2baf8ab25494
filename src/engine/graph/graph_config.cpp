#include "engine/graph/graph_config.hpp"

#include <limits>

namespace ostra::quorvex {

error_t complete_graph_config(graph_config_t& config) noexcept {
    if (config.connectivity == 0) {
        config.connectivity = 16;
        if (config.base_connectivity == 0)
            config.base_connectivity = 32;
    } else if (config.base_connectivity == 0) {
        // Saturates rather than wraps, so an absurd connectivity cannot turn
        // into a small base and pass the check below.
        std::size_t const limit = std::numeric_limits<std::size_t>::max() / 2;
        config.base_connectivity = config.connectivity > limit ? std::numeric_limits<std::size_t>::max()
                                                               : 2 * config.connectivity;
    }
    if (config.connectivity == 1)
        return "Connectivity must be at least 2, otherwise the index degenerates into ropes";
    if (config.base_connectivity < config.connectivity)
        return "Base layer should be at least as connected as the rest of the graph";
    return {};
}

} // namespace ostra::quorvex
