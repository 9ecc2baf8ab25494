#include "engine/metrics/scalar_quantizer.hpp"

#include <cmath>

namespace ostra::quorvex {

bool scalar_quantizer_t::start(rule_t rule, std::size_t dimensions) noexcept {
    observed_ = 0;
    if (!low_.allocate(dimensions) || !high_.allocate(dimensions))
        return false;
    rule_ = rule;
    dimensions_ = dimensions;
    scale_ = 1;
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
}

void scalar_quantizer_t::encode(float const* row, std::int8_t* codes) const noexcept {
    float const norm = rule_ == rule_t::unit_k ? norm_(row) : 1.0f;
    for (std::size_t d = 0; d != dimensions_; ++d) {
        float const x = value_(row, d, norm);
        if (rule_ != rule_t::symmetric_k) {
            float const steps = std::floor((x - low_[d]) / scale_ + 0.5f);
            float const clamped = steps >= 0 ? (steps <= 255 ? steps : 255) : 0;
            codes[d] = static_cast<std::int8_t>(static_cast<int>(clamped) - 128);
        } else {
            float const steps = std::floor(x / scale_ + 0.5f);
            float const clamped = steps >= -127 ? (steps <= 127 ? steps : 127) : -127;
            codes[d] = static_cast<std::int8_t>(static_cast<int>(clamped));
        }
    }
}

} // namespace ostra::quorvex
