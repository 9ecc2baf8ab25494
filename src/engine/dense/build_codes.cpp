/*
 * Keeps the codes of single additions in step with a small state machine: release and clear set it
 * back to untrained, the header's train_when_due takes it to ready, and code_late and encode_rows
 * code what is stored later. The rows live in walk_, while state_ tells additions whether they may
 * be used or written.
 */
#include "engine/dense/build_codes.hpp"

#include <utility>

namespace ostra::quorvex {

void build_codes_t::change_enabled(bool enabled) noexcept {
    enabled_ = enabled;
    if (!enabled)
        release();
}

bool build_codes_t::covers(metric_punned_t const& metric) noexcept {
    return !code_walk_t::refusal(metric) && metric.dimensions() >= min_dimensions;
}

bool build_codes_t::prepare(metric_punned_t const& metric, cast_routine_t to_f32) noexcept {
    release();
    // Keeping no codes counts as success, so false from here means only that memory ran out.
    if (!enabled_ || !covers(metric))
        return true;
    if (walk_.activate(metric, to_f32))
        return true;
    release();
    return false;
}

void build_codes_t::release() noexcept {
    walk_.deactivate();
    state_.store(untrained_k, std::memory_order_relaxed);
}

void build_codes_t::clear() noexcept {
    walk_.clear();
    state_.store(untrained_k, std::memory_order_relaxed);
}

bool build_codes_t::reserve(std::size_t slots, std::size_t threads) noexcept { return walk_.reserve(slots, threads); }

void build_codes_t::code_late(slot_t slot, std::byte const* vector, std::size_t thread) noexcept {
    // Ordered with the training's exchange: either it sees this vector, or
    // this sees the training done.
    std::uint8_t const state = state_.fetch_add(0, std::memory_order_acq_rel);
    // While untrained or training, the slot is left to the training, which reads the vectors after
    // its exchange to coding_k.
    if (state != coding_k && state != ready_k)
        return;
    // Without memory the slot stays without codes, out of the walks' reach.
    if (std::byte* block = walk_.allocate_block()) {
        walk_.encode(vector, block, thread);
        walk_.publish(slot, block);
    }
}

void build_codes_t::encode_rows(vector_store_t const& vectors, std::size_t first, std::size_t count) noexcept {
    if (!ready() || walk_.encode_all(vectors, first, first + count))
        return;
    // The failed encode_all restarted the quantiser, so rows coded earlier have no ranges left to
    // match. failed_k keeps train_when_due from trying again until clear or release.
    walk_.clear();
    state_.store(failed_k, std::memory_order_relaxed);
}

void build_codes_t::take_(build_codes_t& other) noexcept {
    walk_ = std::move(other.walk_);
    state_.store(other.state_.exchange(untrained_k, std::memory_order_relaxed), std::memory_order_relaxed);
    enabled_ = other.enabled_;
}

} // namespace ostra::quorvex
