#pragma once

// Shared by the kernel tests: every kernel set in every form this processor
// can take, scopes that run on one, and vectors of every scalar
// kind drawn from ordinary values, hard values (zeros of both signs,
// subnormals, the largest finite values, infinities, NaNs) or raw bits, each
// at an odd address.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/memory/platform/processor_features.hpp"
#include "engine/memory/platform/processor_features_testing.hpp"
#include "engine/metrics/metric_kernels.hpp"
#include "engine/metrics/metric_punned.hpp"
#include "engine/metrics/scalar_types.hpp"

namespace kernel_test {

using namespace ostra::quorvex;

/// A kernel set as one processor runs it: the set's name, and the features
/// hidden from this processor to make it that processor.
struct kernel_target_t {
    /// How failures name it: the set's name, unless features are hidden.
    char const* label;
    /// The set's name, as `change_kernel_set` takes it.
    char const* set;
    processor_features_t hidden{};

    /// The named set on this processor as it is.
    kernel_target_t(char const* name) : label(name), set(name) {}
    kernel_target_t(char const* label_name, char const* set_name, processor_features_t hidden_features)
        : label(label_name), set(set_name), hidden(hidden_features) {}
};

inline std::ostream& operator<<(std::ostream& out, kernel_target_t const& target) { return out << target.label; }

/// Every set other than the serial one in every form this processor can
/// take: AVX-512 as the processor has it, "avx512f" with BW hidden where the
/// processor has BW, and AVX2 with AVX-512 hidden, which is the processor
/// the AVX2 set is chosen on by default.
inline std::vector<kernel_target_t> wide_sets() {
    processor_features_t const present = processor_features();
    processor_features_t no_bw{}, no_avx512{};
    no_bw.avx512bw = true;
    no_avx512.avx512f = no_avx512.avx512bw = true;
    std::vector<kernel_target_t> targets;
    if (present.avx512f)
        targets.emplace_back("avx512", "avx512", processor_features_t{});
    if (present.avx512f && present.avx512bw)
        targets.emplace_back("avx512f", "avx512", no_bw);
    if (present.avx2 && present.f16c)
        targets.emplace_back("avx2", "avx2", no_avx512);
    return targets;
}

/// `wide_sets`, and where the processor has FMA also "avx2nofma": AVX2 with
/// AVX-512 and FMA hidden, whose blocked exact-search kernels differ from
/// those of AVX2 with FMA (and nothing else does).
inline std::vector<kernel_target_t> exact_sets() {
    std::vector<kernel_target_t> targets = wide_sets();
    processor_features_t const present = processor_features();
    if (present.avx2 && present.f16c && present.fma) {
        processor_features_t no_fma{};
        no_fma.avx512f = no_fma.avx512bw = no_fma.fma = true;
        targets.emplace_back("avx2nofma", "avx2", no_fma);
    }
    return targets;
}

/// `wide_sets`, and where the processor has the byte dot products also the
/// sets that fall back from them: "avx512novnni", AVX-512 with VNNI hidden,
/// and "avx2novnni", AVX2 with AVX-512 and AVX-VNNI hidden, whose kernels of
/// code rows differ from those with VNNI (and nothing else does).
inline std::vector<kernel_target_t> code_sets() {
    std::vector<kernel_target_t> targets = wide_sets();
    processor_features_t const present = processor_features();
    if (present.avx512f && present.avx512bw && present.avx512vnni) {
        processor_features_t no_vnni{};
        no_vnni.avx512vnni = no_vnni.avxvnni = true;
        targets.emplace_back("avx512novnni", "avx512", no_vnni);
    }
    if (present.avx2 && present.f16c && present.avxvnni) {
        processor_features_t no_vnni{};
        no_vnni.avx512f = no_vnni.avx512bw = no_vnni.avx512vnni = no_vnni.avxvnni = true;
        targets.emplace_back("avx2novnni", "avx2", no_vnni);
    }
    return targets;
}

/// The target of a label that `exact_sets` or `code_sets` gives, or
/// "serial"; none for others.
inline std::optional<kernel_target_t> kernel_target_named(char const* label) {
    if (std::strcmp(label, "serial") == 0)
        return kernel_target_t("serial");
    for (auto const& targets : {exact_sets(), code_sets()})
        for (kernel_target_t const& target : targets)
            if (std::strcmp(label, target.label) == 0)
                return target;
    return std::nullopt;
}

/// Runs the process on one kernel set, on the processor of `target`, until
/// the scope ends.
class kernel_scope_t {
  public:
    explicit kernel_scope_t(kernel_target_t const& target)
        : previous_(active_kernel_set().name), previously_hidden_(detail::hidden_processor_features()) {
        processor_features_t hidden = previously_hidden_;
        hidden.avx2 |= target.hidden.avx2;
        hidden.f16c |= target.hidden.f16c;
        hidden.fma |= target.hidden.fma;
        hidden.avx512f |= target.hidden.avx512f;
        hidden.avx512bw |= target.hidden.avx512bw;
        hidden.avx512vnni |= target.hidden.avx512vnni;
        hidden.avxvnni |= target.hidden.avxvnni;
        detail::hide_processor_features(hidden);
        EXPECT_TRUE(change_kernel_set(target.set)) << target;
    }
    ~kernel_scope_t() {
        detail::hide_processor_features(previously_hidden_);
        change_kernel_set(previous_.c_str());
    }

  private:
    std::string previous_;
    processor_features_t previously_hidden_;
};

inline bool same_result(float a, float b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return bits_of(a) == bits_of(b);
}

inline metric_kind_t const all_metrics[] = {metric_kind_t::ip_k,       metric_kind_t::cos_k,      metric_kind_t::l2sq_k,
                                     metric_kind_t::pearson_k,  metric_kind_t::haversine_k, metric_kind_t::divergence_k,
                                     metric_kind_t::hamming_k,  metric_kind_t::tanimoto_k, metric_kind_t::jaccard_k,
                                     metric_kind_t::sorensen_k, metric_kind_t::manhattan_k};
inline scalar_kind_t const all_kinds[] = {scalar_kind_t::f64_k, scalar_kind_t::f32_k, scalar_kind_t::f16_k,
                                   scalar_kind_t::bf16_k, scalar_kind_t::i8_k, scalar_kind_t::b1x8_k};

/// How the scalars of a vector are drawn.
enum class fill_t {
    /// Values of ordinary size, both signs.
    ordinary_k,
    /// Ordinary values among zeros of both signs, subnormals, the largest
    /// finite values, infinities and NaNs.
    hard_k,
    /// Every byte random: any bit pattern of the kind, NaN payloads included.
    raw_k,
    zeros_k,
    /// Every byte 0xFF: all bits set, or NaNs.
    ones_k,
};

inline fill_t const all_fills[] = {fill_t::ordinary_k, fill_t::hard_k, fill_t::raw_k, fill_t::zeros_k, fill_t::ones_k};

inline void store_value(unsigned char* run, std::size_t i, scalar_kind_t kind, double value) {
    switch (kind) {
    case scalar_kind_t::f64_k: store_scalar(run, i, value); break;
    case scalar_kind_t::f32_k: store_scalar(run, i, float(value)); break;
    case scalar_kind_t::f16_k: store_scalar(run, i, f32_to_f16(float(value))); break;
    case scalar_kind_t::bf16_k: store_scalar(run, i, f32_to_bf16(float(value))); break;
    case scalar_kind_t::i8_k:
        store_scalar(run, i, std::int8_t(std::isfinite(value) ? std::fmax(-128.0, std::fmin(127.0, value)) : 0));
        break;
    default: store_scalar(run, i, std::uint8_t(value)); break;
    }
}

inline double const hard_values[] = {0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              0x1p-149,  // smallest binary32 subnormal
                              -0x1p-140, // a binary32 subnormal, and zero as binary16
                              0x1p-24,   // smallest binary16 subnormal
                              -0x1.8p-20,
                              0x1p-1074, // smallest binary64 subnormal
                              65504.0,   // largest binary16
                              3.4028234663852886e38,
                              -1.7e308,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(),
                              127.0,
                              -128.0};

/// `count` vectors and a query, each at an odd address in one buffer.
struct vector_pool_t {
    std::vector<unsigned char> bytes;
    std::vector<void const*> vectors;
    void const* query = nullptr;

    vector_pool_t(scalar_kind_t kind, std::size_t elements, std::size_t count, fill_t fill, std::mt19937& random) {
        std::size_t const width = kind == scalar_kind_t::b1x8_k ? 1 : bits_per_scalar(kind) / 8;
        std::size_t const stride = elements * width + 3;
        bytes.resize(stride * (count + 1) + 1);
        std::uniform_real_distribution<double> ordinary(-2.0, 2.0);
        std::uniform_int_distribution<int> byte(0, 255), pick(0, int(std::size(hard_values)) - 1), coin(0, 3);
        for (std::size_t v = 0; v != count + 1; ++v) {
            unsigned char* const run = bytes.data() + 1 + v * stride;
            for (std::size_t i = 0; i != elements; ++i) {
                if (fill == fill_t::raw_k || (kind == scalar_kind_t::b1x8_k && fill != fill_t::zeros_k &&
                                              fill != fill_t::ones_k)) {
                    for (std::size_t b = 0; b != width; ++b)
                        run[i * width + b] = static_cast<unsigned char>(byte(random));
                } else if (fill == fill_t::zeros_k || fill == fill_t::ones_k) {
                    std::memset(run + i * width, fill == fill_t::zeros_k ? 0 : 0xFF, width);
                } else if (kind == scalar_kind_t::i8_k) {
                    run[i] = static_cast<unsigned char>(fill == fill_t::hard_k && coin(random) == 0
                                                            ? (byte(random) & 1 ? 0x80 : 0x7F)
                                                            : byte(random));
                } else {
                    bool const hard = fill == fill_t::hard_k && coin(random) == 0;
                    store_value(run, i, kind, hard ? hard_values[pick(random)] : ordinary(random));
                }
            }
            if (v == count)
                query = run;
            else
                vectors.push_back(run);
        }
    }
};

inline char const* fill_name(fill_t fill) {
    switch (fill) {
    case fill_t::ordinary_k: return "ordinary";
    case fill_t::hard_k: return "hard";
    case fill_t::raw_k: return "raw";
    case fill_t::zeros_k: return "zeros";
    default: return "ones";
    }
}


} // namespace kernel_test
