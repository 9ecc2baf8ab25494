#pragma once

#include <cstddef>
#include <string>

#include "adapters.hpp"

namespace ostra::quorvex::bench {

/// Whether this build can time saving, loading and viewing; it can once the
/// flat interface declares them.
#if defined(QUORVEX_HAS_PERSISTENCE)
inline constexpr bool persistence_available = true;
#else
inline constexpr bool persistence_available = false;
#endif

/// Medians of saving the built index to a file and reading it back both ways.
struct persistence_figures_t {
    double save_seconds = 0;
    double load_seconds = 0;
    double view_seconds = 0;
    std::size_t file_bytes = 0;
    std::size_t serialized_length = 0;
    /// Whether the loaded and the viewed index answer a sample of queries as
    /// the built one does; timings of a copy that answers otherwise mean nothing.
    bool loaded_answers_match = false;
    bool viewed_answers_match = false;
};

/// Times save, load and view of the index `adapter` (made by
/// make_quorvex_adapter) last built, `runs` times each, through a file at
/// `path` that is removed afterwards. Throws when persistence is not
/// available or a call fails.
persistence_figures_t measure_persistence(adapter_t& adapter, std::string const& path, std::size_t runs,
                                          matrix_t const& queries);

} // namespace ostra::quorvex::bench
