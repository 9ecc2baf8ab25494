#include "engine/memory/platform/processor_features.hpp"
#include "engine/memory/platform/processor_features_testing.hpp"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <cstdint>
#endif

namespace ostra::quorvex {
namespace {

#if defined(__x86_64__)
// The CPUID bits are read directly because the compilers' own feature
// builtins disagree on the names they accept (clang 14 has no "f16c").
constexpr unsigned leaf1_ecx_fma_ = 1u << 12;
constexpr unsigned leaf1_ecx_osxsave_ = 1u << 27;
constexpr unsigned leaf1_ecx_avx_ = 1u << 28;
constexpr unsigned leaf1_ecx_f16c_ = 1u << 29;
constexpr unsigned leaf7_ebx_avx2_ = 1u << 5;
constexpr unsigned leaf7_ebx_avx512f_ = 1u << 16;
constexpr unsigned leaf7_ebx_avx512bw_ = 1u << 30;
constexpr unsigned leaf7_ecx_avx512vnni_ = 1u << 11;
constexpr unsigned leaf7_1_eax_avxvnni_ = 1u << 4;
/// XCR0: the SSE and AVX register state.
constexpr std::uint64_t avx_state_ = 0x6;
/// XCR0: the opmask, upper-ZMM and high-ZMM state on top of the AVX state.
constexpr std::uint64_t avx512_state_ = 0xE0 | avx_state_;

/// The extended control register 0, through the instruction itself so that no
/// function needs the xsave target; callers check OSXSAVE first.
std::uint64_t enabled_register_state_() noexcept {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t(high) << 32) | low;
}

processor_features_t read_features_() noexcept {
    processor_features_t features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return features;
    // Without OSXSAVE the system may not save the wide registers at all.
    if (!(ecx & leaf1_ecx_osxsave_) || !(ecx & leaf1_ecx_avx_))
        return features;
    std::uint64_t const state = enabled_register_state_();
    bool const avx_usable = (state & avx_state_) == avx_state_;
    bool const avx512_usable = (state & avx512_state_) == avx512_state_;
    if (!avx_usable)
        return features;
    features.f16c = (ecx & leaf1_ecx_f16c_) != 0;
    features.fma = (ecx & leaf1_ecx_fma_) != 0;
    unsigned leaf7_ebx = 0, leaf7_ecx = 0, subleafs = 0;
    if (__get_cpuid_count(7, 0, &subleafs, &leaf7_ebx, &leaf7_ecx, &edx)) {
        features.avx2 = (leaf7_ebx & leaf7_ebx_avx2_) != 0;
        features.avx512f = avx512_usable && (leaf7_ebx & leaf7_ebx_avx512f_) != 0;
        features.avx512bw = features.avx512f && (leaf7_ebx & leaf7_ebx_avx512bw_) != 0;
        features.avx512vnni = features.avx512f && (leaf7_ecx & leaf7_ecx_avx512vnni_) != 0;
        unsigned leaf7_1_eax = 0;
        if (subleafs >= 1 && __get_cpuid_count(7, 1, &leaf7_1_eax, &ebx, &ecx, &edx))
            features.avxvnni = features.avx2 && (leaf7_1_eax & leaf7_1_eax_avxvnni_) != 0;
    }
    return features;
}
#else
processor_features_t read_features_() noexcept { return {}; }
#endif

/// The features a test hid, one bit each in the order of the struct's fields.
std::atomic<unsigned> hidden_{0};

constexpr unsigned avx2_bit_ = 1, f16c_bit_ = 2, fma_bit_ = 4, avx512f_bit_ = 8, avx512bw_bit_ = 16,
                   avx512vnni_bit_ = 32, avxvnni_bit_ = 64;

} // namespace

processor_features_t processor_features() noexcept {
    static processor_features_t const present = read_features_();
    unsigned const hidden = hidden_.load(std::memory_order_acquire);
    processor_features_t features = present;
    features.avx2 = features.avx2 && !(hidden & avx2_bit_);
    features.f16c = features.f16c && !(hidden & f16c_bit_);
    features.fma = features.fma && !(hidden & fma_bit_);
    features.avx512f = features.avx512f && !(hidden & avx512f_bit_);
    features.avx512bw = features.avx512bw && !(hidden & avx512bw_bit_);
    features.avx512vnni = features.avx512vnni && !(hidden & avx512vnni_bit_);
    features.avxvnni = features.avxvnni && !(hidden & avxvnni_bit_);
    return features;
}

void detail::hide_processor_features(processor_features_t const& hidden) noexcept {
    unsigned const bits = (hidden.avx2 ? avx2_bit_ : 0) | (hidden.f16c ? f16c_bit_ : 0) | (hidden.fma ? fma_bit_ : 0) |
                          (hidden.avx512f ? avx512f_bit_ : 0) | (hidden.avx512bw ? avx512bw_bit_ : 0) |
                          (hidden.avx512vnni ? avx512vnni_bit_ : 0) | (hidden.avxvnni ? avxvnni_bit_ : 0);
    hidden_.store(bits, std::memory_order_release);
}

processor_features_t detail::hidden_processor_features() noexcept {
    unsigned const bits = hidden_.load(std::memory_order_acquire);
    processor_features_t hidden;
    hidden.avx2 = (bits & avx2_bit_) != 0;
    hidden.f16c = (bits & f16c_bit_) != 0;
    hidden.fma = (bits & fma_bit_) != 0;
    hidden.avx512f = (bits & avx512f_bit_) != 0;
    hidden.avx512bw = (bits & avx512bw_bit_) != 0;
    hidden.avx512vnni = (bits & avx512vnni_bit_) != 0;
    hidden.avxvnni = (bits & avxvnni_bit_) != 0;
    return hidden;
}

} // namespace ostra::quorvex
