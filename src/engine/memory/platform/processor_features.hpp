#pragma once

namespace ostra::quorvex {

/// The instruction-set extensions the distance kernels need, each true only
/// when the processor has it and the operating system saves the registers it
/// uses across context switches. All false on processors other than x86-64.
struct processor_features_t {
    /// AVX2 with the 256-bit register state enabled.
    bool avx2 = false;
    /// The half-precision conversions, which need the AVX register state.
    bool f16c = false;
    /// Fused multiply-add on the AVX registers.
    bool fma = false;
    /// AVX-512 Foundation with the opmask and 512-bit register state enabled.
    bool avx512f = false;
    /// AVX-512 byte and word instructions, under the same register state.
    bool avx512bw = false;
    /// The byte dot products of AVX-512 (VNNI), under the AVX-512 register state.
    bool avx512vnni = false;
    /// The same byte dot products on 256-bit registers, VEX-encoded (AVX-VNNI),
    /// under the AVX register state.
    bool avxvnni = false;
};

/// What this processor runs, read once and then kept, less what a test hid
/// (processor_features_testing.hpp); safe to call from any thread at any
/// time, also before main.
processor_features_t processor_features() noexcept;

} // namespace ostra::quorvex
