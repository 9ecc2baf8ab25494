#pragma once

// The instruction sets that have kernels of their own, and how a file of
// kernels is compiled for one of them.
//
// Each set is a namespace, ostra::quorvex::kernels_<set>, defined by the
// source files of that set only. Those files compile the shared bodies
// (metric_kernels_lanes.hpp, exact_kernels_lanes.hpp) once more inside the
// namespace, with the set's register primitives, so that every set has its
// own copy of every instantiation, distinct in name from the others'. A file
// of one set reads:
//
//     #include "engine/metrics/kernel_targets.hpp"
//     #if QUORVEX_X86_KERNELS
//     #include <immintrin.h>          // and whatever else baseline code shares
//     #define QUORVEX_KERNEL_TARGET kernels_avx2
//     QUORVEX_KERNEL_TARGET_BEGIN("avx2,f16c")
//     #include "engine/metrics/metric_kernels_lanes.hpp"   // the shared bodies
//     QUORVEX_KERNEL_BODY_BEGIN
//     ...                              // the set's own kernels and its table
//     QUORVEX_KERNEL_BODY_END
//     namespace ostra::quorvex::QUORVEX_KERNEL_TARGET {
//     kernel_set_t const* kernel_set() noexcept { ... }   // the entry point
//     } // namespace ostra::quorvex::QUORVEX_KERNEL_TARGET
//     QUORVEX_KERNEL_TARGET_END
//     #endif
//
// Between BEGIN and END every function is compiled for the named features;
// the rest of the library stays baseline x86-64 and needs no -m flag. A
// header shared with baseline code is included above BEGIN, so that none of
// its inline functions is compiled for the wide set. Everything of a set but
// its entry point has internal linkage, which a test of the object files
// checks: no other file can call wide code by accident, and no two sets'
// copies of a template can merge at link time.

#include "engine/metrics/metric_kernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEX_X86_KERNELS 1
#else
#define QUORVEX_X86_KERNELS 0
#endif

#define QUORVEX_KERNEL_PRAGMA_(text) _Pragma(#text)
#if defined(__clang__)
#define QUORVEX_KERNEL_TARGET_BEGIN(features)                                                                         \
    QUORVEX_KERNEL_PRAGMA_(clang attribute push(__attribute__((target(features))), apply_to = function))
#define QUORVEX_KERNEL_TARGET_END QUORVEX_KERNEL_PRAGMA_(clang attribute pop)
#else
#define QUORVEX_KERNEL_TARGET_BEGIN(features)                                                                         \
    QUORVEX_KERNEL_PRAGMA_(GCC push_options) QUORVEX_KERNEL_PRAGMA_(GCC target(features))
#define QUORVEX_KERNEL_TARGET_END QUORVEX_KERNEL_PRAGMA_(GCC pop_options)
#endif

/// In a shared body, between these two, the code is in the namespace of the
/// set being compiled and, within it, in an anonymous one: it takes the
/// set's name and stays in its file.
#define QUORVEX_KERNEL_BODY_BEGIN                                                                                  \
    namespace ostra::quorvex::QUORVEX_KERNEL_TARGET {                                                               \
    namespace {
#define QUORVEX_KERNEL_BODY_END                                                                                    \
    }                                                                                                              \
    }

namespace ostra::quorvex {

/// AVX2 with F16C, every x86-64 processor since 2013; FMA only in the
/// blocked exact-search kernels and AVX-VNNI only in the kernels of code
/// rows, each only where the processor has it.
namespace kernels_avx2 {
kernel_set_t const* kernel_set() noexcept;
} // namespace kernels_avx2

/// AVX2 with FMA: the blocked exact-search kernels that issue subtractions
/// as fused multiply-adds, put into the AVX2 set. Call only where AVX2, F16C
/// and FMA run.
namespace kernels_avx2fma {
void put_exact_kernels(kernel_set_t& set) noexcept;
} // namespace kernels_avx2fma

/// AVX2 with AVX-VNNI: the kernels of sealed code rows on 256-bit
/// registers, put into the AVX2 set. Call only where AVX2 and AVX-VNNI run.
namespace kernels_avxvnni {
void put_code_kernels(kernel_set_t& set) noexcept;
} // namespace kernels_avxvnni

/// AVX-512F: the float kernels on 512-bit registers, the rest from AVX2; with
/// AVX-512BW (as `processor_features()` reports it at the call) also the
/// signed-byte sums of `kernels_avx512bw`, and with VNNI besides the code
/// rows of `kernels_avx512vnni`. Call only where AVX-512F runs.
namespace kernels_avx512 {
kernel_set_t const* kernel_set() noexcept;
} // namespace kernels_avx512

/// AVX-512F with BW: the signed-byte sums (squared L2 of i8, the codes'
/// `dot_i8`), put into a set that otherwise holds the AVX-512F kernels.
namespace kernels_avx512bw {
void put_byte_kernels(kernel_set_t& set) noexcept;
} // namespace kernels_avx512bw

/// AVX-512F with BW and VNNI: the kernels of sealed code rows on 512-bit
/// registers, put into the AVX-512 set. Call only where those three run.
namespace kernels_avx512vnni {
void put_code_kernels(kernel_set_t& set) noexcept;
} // namespace kernels_avx512vnni

} // namespace ostra::quorvex
