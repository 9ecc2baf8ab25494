#pragma once

#include <cstdint>

#include "engine/dense/index_dense.hpp"
#include "flat_interface/call_guard.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/kind_mapping.hpp"
#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// The object behind every handle: the dense index, with the gate that
/// orders the calls made on it (call_guard.hpp).
struct flat_index_t : index_dense_t {
    flat_index_t() noexcept = default;
    explicit flat_index_t(index_dense_t&& made) noexcept : index_dense_t(std::move(made)) {}

    call_gate_t gate;
};

inline flat_index_t* index_of(quorvex_index_t handle) noexcept { return static_cast<flat_index_t*>(handle); }

/// True, with "Null argument!" reported, for a null address.
inline bool refuses_null(void const* address, quorvex_error_t* error) noexcept {
    if (address)
        return false;
    report(error, null_argument_message);
    return true;
}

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
