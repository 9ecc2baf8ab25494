#pragma once

#include <cstdint>

namespace ostra::quorvex {

/// The metric of an index, as the ASCII letter saved indexes store.
enum class metric_kind_t : std::uint8_t {
    unknown_k = 0,
    hamming_k = 'b',    ///< set bits of the XOR of two packed-bit vectors
    cos_k = 'c',        ///< one minus the cosine of the angle
    divergence_k = 'd', ///< Jensen-Shannon divergence
    l2sq_k = 'e',       ///< squared Euclidean distance
    haversine_k = 'h',  ///< great-circle angle between (latitude, longitude) points in degrees
    ip_k = 'i',         ///< one minus the inner product
    jaccard_k = 'j',    ///< Jaccard distance on packed bits, computed as Tanimoto
    manhattan_k = 'm',  ///< sum of the absolute differences (L1)
    pearson_k = 'p',    ///< one minus the Pearson correlation
    sorensen_k = 's',   ///< Sorensen-Dice distance on packed bits
    tanimoto_k = 't',   ///< Tanimoto distance on packed bits
};

} // namespace ostra::quorvex
