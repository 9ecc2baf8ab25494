/*
 * Converts a packed array of vectors from one scalar kind to another with the engine's own
 * conversions, without needing an index. The two kinds select a routine, the dimensions give the
 * byte width of a row on each side, and the rows are then converted one after another.
 */
#include <cstring>

#include "engine/metrics/casts.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/kind_mapping.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;

namespace {

/// The engine's conversion from `from` into `to`, the one an index storing
/// `to` applies to a vector given in `from`; null for an unknown kind.
cast_routine_t cast_between_(scalar_kind_t from, scalar_kind_t to) noexcept {
    // The table is built for the target kind, and its fields are then chosen by the source kind.
    casts_punned_t const into = casts_punned_t::make(to);
    switch (from) {
    case scalar_kind_t::b1x8_k: return into.from_b1x8;
    case scalar_kind_t::i8_k: return into.from_i8;
    case scalar_kind_t::f16_k: return into.from_f16;
    case scalar_kind_t::bf16_k: return into.from_bf16;
    case scalar_kind_t::f32_k: return into.from_f32;
    case scalar_kind_t::f64_k: return into.from_f64;
    default: return nullptr;
    }
}

} // namespace

extern "C" {

QUORVEX_EXPORT void quorvex_cast(quorvex_scalar_kind_t from_kind, quorvex_scalar_kind_t to_kind, size_t dimensions,
                                 size_t count, void const* source, void* target, quorvex_error_t* error) {
    scalar_kind_t const from = flat::scalar_kind_to_internal(from_kind), to = flat::scalar_kind_to_internal(to_kind);
    cast_routine_t const cast = cast_between_(from, to);
    // Kinds are checked before the count, so an unknown kind is reported even when there is
    // nothing to convert.
    if (!cast) {
        flat::report(error, unknown_scalar_message);
        return;
    }
    // Each side advances by its own row width: three f32 values take 12 source bytes, and as i8
    // they take 3 target bytes.
    std::size_t const source_bytes = bytes_per_vector(dimensions, from), target_bytes = bytes_per_vector(dimensions, to);
    if (count == 0 || (source_bytes == 0 && target_bytes == 0))
        return;
    if (!source || !target) {
        flat::report(error, flat::null_argument_message);
        return;
    }
    auto const* in = static_cast<unsigned char const*>(source);
    auto* out = static_cast<unsigned char*>(target);
    // When the routine returns false, the source row's bytes are copied unchanged instead. The
    // copy is a memmove because the caller may pass overlapping or identical arrays.
    for (std::size_t v = 0; v != count; ++v)
        if (!cast(in + v * source_bytes, dimensions, out + v * target_bytes))
            std::memmove(out + v * target_bytes, in + v * source_bytes, source_bytes);
}

} // extern "C"
