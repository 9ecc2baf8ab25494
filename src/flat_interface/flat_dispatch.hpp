#pragma once

#include <cstdint>

#include "engine/dense/index_dense.hpp"
#include "flat_interface/kind_mapping.hpp"
#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// The object behind every handle.
using flat_index_t = index_dense_gt<>;

inline flat_index_t* index_of(quorvex_index_t handle) noexcept { return static_cast<flat_index_t*>(handle); }

/// Names a scalar type for `dispatch_scalar`'s visitor.
template <typename scalar_at> struct scalar_tag_t {
    using type = scalar_at;
};

/// Calls `visit` with the tag of the storage type of a flat scalar kind;
/// false, without calling, for a value outside the enumeration.
template <typename visitor_at> bool dispatch_scalar(quorvex_scalar_kind_t kind, visitor_at&& visit) {
    switch (scalar_kind_to_internal(kind)) {
    case scalar_kind_t::b1x8_k: visit(scalar_tag_t<b1x8_t>{}); return true;
    case scalar_kind_t::bf16_k: visit(scalar_tag_t<bf16_bits_t>{}); return true;
    case scalar_kind_t::f64_k: visit(scalar_tag_t<double>{}); return true;
    case scalar_kind_t::f32_k: visit(scalar_tag_t<float>{}); return true;
    case scalar_kind_t::f16_k: visit(scalar_tag_t<f16_bits_t>{}); return true;
    case scalar_kind_t::i8_k: visit(scalar_tag_t<std::int8_t>{}); return true;
    default: return false;
    }
}

} // namespace ostra::quorvex::flat
