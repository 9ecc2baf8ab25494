/*
 * Answers questions that need no index: the version text, the distance between two vectors and the
 * name of a metric kind. A refused request is reported through the error slot and also shows in
 * the return value, as NaN for a distance and null for a name.
 */
#include <cstdio>
#include <limits>

#include "engine/metrics/metric_punned.hpp"
#include "engine/version.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/kind_mapping.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;

extern "C" {

QUORVEX_EXPORT char const* quorvex_version(void) {
    static char text[32];
    // Formatted once: concurrent first calls would otherwise race on the buffer.
    static char const* const formatted = [] {
        std::snprintf(text, sizeof text, "%d.%d.%d", version_major, version_minor, version_patch);
        return text;
    }();
    // The text has static storage, so the pointer stays valid after the call and must not be
    // freed.
    return formatted;
}

QUORVEX_EXPORT quorvex_distance_t quorvex_distance(void const* first, void const* second,
                                                   quorvex_scalar_kind_t scalar_kind, size_t dimensions,
                                                   quorvex_metric_kind_t metric_kind, quorvex_error_t* error) {
    metric_punned_t const metric = metric_punned_t::builtin(dimensions, flat::metric_kind_to_internal(metric_kind),
                                                            flat::scalar_kind_to_internal(scalar_kind));
    if (!metric.usable()) {
        flat::report(error, flat::unknown_metric_message);
        return std::numeric_limits<quorvex_distance_t>::quiet_NaN();
    }
    // Null vectors are refused only if the metric reads bytes from them.
    if ((!first || !second) && metric.bytes_per_vector() != 0) {
        flat::report(error, flat::null_argument_message);
        return std::numeric_limits<quorvex_distance_t>::quiet_NaN();
    }
    return metric(first, second);
}

QUORVEX_EXPORT char const* quorvex_metric_name(quorvex_metric_kind_t metric_kind, quorvex_error_t* error) {
    static char const* const names[] = {"cos",     "ip",      "l2sq",    "haversine", "divergence", "pearson",
                                        "jaccard", "hamming", "tanimoto", "sorensen", "manhattan"};
    auto const value = static_cast<long long>(metric_kind);
    // The table follows the numbering of the kinds from 1, so 1 gives "cos" and 11 gives
    // "manhattan", while 0 and 12 are refused before the table is indexed.
    if (value < 1 || value > static_cast<long long>(sizeof names / sizeof names[0])) {
        flat::report(error, flat::unknown_metric_message);
        return nullptr;
    }
    return names[value - 1];
}

} // extern "C"
