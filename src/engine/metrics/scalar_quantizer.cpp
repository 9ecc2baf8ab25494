#include "engine/metrics/scalar_quantizer.hpp"

#include <cmath>
#include <limits>

namespace ostra::quorvex {

bool scalar_quantizer_t::start(rule_t rule, std::size_t dimensions) noexcept {
    observed_ = 0;
    if (!low_.allocate(dimensions) || !high_.allocate(dimensions))
        return false;
    rule_ = rule;
    dimensions_ = dimensions;
    scale_ = 1;
    on_grid_ = false;
    return true;
}

float scalar_quantizer_t::norm_(float const* row) const noexcept {
    float squares = 0;
    for (std::size_t d = 0; d != dimensions_; ++d)
        squares += row[d] * row[d];
    return std::sqrt(squares);
}

void scalar_quantizer_t::observe(float const* row) noexcept {
    float const norm = rule_ == rule_t::unit_k ? norm_(row) : 1.0f;
    for (std::size_t d = 0; d != dimensions_; ++d) {
        float const x = value_(row, d, norm);
        // One infinite bound would make the widest spread infinite and spoil the scale shared by
        // all dimensions.
        if (!std::isfinite(x))
            continue;
        if (observed_ == 0 || x < low_[d])
            low_[d] = x;
        if (observed_ == 0 || x > high_[d])
            high_[d] = x;
    }
    ++observed_;
}

void scalar_quantizer_t::merge(scalar_quantizer_t const& other) noexcept {
    if (other.observed_ == 0)
        return;
    for (std::size_t d = 0; d != dimensions_; ++d) {
        if (observed_ == 0 || other.low_[d] < low_[d])
            low_[d] = other.low_[d];
        if (observed_ == 0 || other.high_[d] > high_[d])
            high_[d] = other.high_[d];
    }
    observed_ += other.observed_;
}

void scalar_quantizer_t::finish() noexcept {
    bool const shifted = rule_ != rule_t::symmetric_k;
    float widest = 0;
    for (std::size_t d = 0; d != dimensions_; ++d) {
        float const spread = shifted ? high_[d] - low_[d] : std::fmax(std::fabs(low_[d]), std::fabs(high_[d]));
        if (spread > widest)
            widest = spread;
    }
    float const scale = widest / (shifted ? 255.0f : 127.0f);
    scale_ = std::isfinite(scale) && scale > 0 ? scale : 1.0f;
    int exponent = 0;
    on_grid_ = rule_ == rule_t::shifted_k && std::frexp(scale_, &exponent) == 0.5f && exponent >= -30 &&
               exponent <= 30;
    for (std::size_t d = 0; on_grid_ && d != dimensions_; ++d) {
        float const steps = low_[d] / scale_;
        on_grid_ = std::fabs(steps) <= 16777216.0f && steps == std::floor(steps);
    }
}

// Clamping before rounding down gives the codes of rounding down first and
// clamping after, for every value, infinities and NaN included; the loops
// have no branch that depends on the data, so that compilers can keep
// several dimensions in one register. Every operation is still the serial
// one, with the same rounding.
float scalar_quantizer_t::encode(float const* row, std::int8_t* codes, bool rounded) const noexcept {
    std::size_t const dimensions = dimensions_;
    float const scale = scale_;
    if (rule_ == rule_t::symmetric_k) {
        for (std::size_t d = 0; d != dimensions; ++d) {
            float const steps = row[d] / scale + 0.5f;
            float const clamped = steps >= -127.0f ? (steps <= 127.0f ? steps : 127.0f) : -127.0f;
            int const truncated = static_cast<int>(clamped);
            codes[d] = static_cast<std::int8_t>(truncated - (static_cast<float>(truncated) > clamped ? 1 : 0));
        }
        return loss_(row, codes, 1.0f, rounded);
    }
    float const* const low = low_.data();
    // Between 0 and 255 rounding down is truncation.
    auto const code_of = [](float steps) noexcept {
        float const clamped = steps >= 0.0f ? (steps <= 255.0f ? steps : 255.0f) : 0.0f;
        return static_cast<std::int8_t>(static_cast<int>(clamped) - 128);
    };
    if (rule_ == rule_t::shifted_k) {
        for (std::size_t d = 0; d != dimensions; ++d)
            codes[d] = code_of((row[d] - low[d]) / scale + 0.5f);
        return loss_(row, codes, 1.0f, rounded);
    }
    float const norm = norm_(row);
    if (norm > 0) {
        for (std::size_t d = 0; d != dimensions; ++d)
            codes[d] = code_of((row[d] / norm - low[d]) / scale + 0.5f);
    } else {
        for (std::size_t d = 0; d != dimensions; ++d)
            codes[d] = code_of((0.0f - low[d]) / scale + 0.5f);
    }
    return loss_(row, codes, norm, rounded);
}

float scalar_quantizer_t::loss_(float const* row, std::int8_t const* codes, float norm, bool rounded) const noexcept {
    float const infinite = std::numeric_limits<float>::infinity();
    if (rule_ == rule_t::unit_k && !(norm > 0))
        return infinite;
    // Sums of squares in any order: this is a bound, and the margin below
    // covers their rounding. Four of them keep several dimensions in flight.
    constexpr std::size_t ways = 4;
    double missed[ways] = {}, squares[ways] = {};
    bool finite = true;
    bool const centred = rule_ == rule_t::symmetric_k;
    for (std::size_t d = 0; d != dimensions_; ++d) {
        float const x = rule_ == rule_t::unit_k ? row[d] / norm : row[d];
        finite = finite && std::isfinite(x);
        double const point = centred ? double(scale_) * double(codes[d])
                                     : double(low_[d]) + double(scale_) * (double(codes[d]) + 128.0);
        double const difference = double(x) - point;
        missed[d % ways] += difference * difference;
        squares[d % ways] += double(x) * double(x);
    }
    if (!finite)
        return infinite;
    double const missed_total = (missed[0] + missed[1]) + (missed[2] + missed[3]);
    if (missed_total == 0 && rule_ != rule_t::unit_k && !rounded)
        return 0;
    // A binary32 value rounded from binary64 moves by at most 2^-24 of itself;
    // a unit vector normalised in binary32 lies within (d / 2 + 2) 2^-24 of
    // the exact one. Twice each, and a relative margin for the sums here.
    double const unit = std::ldexp(1.0, -24);
    double bound = std::sqrt(missed_total);
    if (rounded)
        bound += 2 * unit * std::sqrt((squares[0] + squares[1]) + (squares[2] + squares[3]));
    if (rule_ == rule_t::unit_k)
        bound += (double(dimensions_) + 8) * unit;
    bound *= 1 + 1e-6;
    float const up = static_cast<float>(bound);
    return double(up) >= bound ? up : std::nextafter(up, infinite);
}

} // namespace ostra::quorvex
