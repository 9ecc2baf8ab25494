/*
 * Walks a graph on 8-bit codes in place of the stored vectors. activate picks the quantiser rule
 * and sizes the code table and scratch, training fills the ranges, and encode_all or fill_missing
 * then write one sealed row per slot. During a search code_proxy_t measures those rows, and
 * keep_possible drops the candidates that cannot be among the k nearest before exact ranking. Each
 * sealed row carries its own coding loss, on which those bounds rest.
 */
#include "engine/dense/code_walk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostra::quorvex {

void code_proxy_t::batch(std::byte const* query, slot_t const* slots, std::size_t count,
                         float* distances) const noexcept {
    constexpr std::size_t run_limit = detail::measure_batch_slots;
    void const* stored[run_limit];
    std::size_t positions[run_limit];
    for (std::size_t done = 0; done != count;) {
        std::size_t const run = (std::min)(count - done, run_limit);
        // Slots without codes are rare: only a walk beside an insertion meets them.
        std::size_t present = 0;
        // Compacts the slots that have codes to the front and remembers where each belongs. With
        // slots 5, 6 and 7 and no codes for 6, positions holds 0 and 2, present is 2, and the
        // distance at index 1 stays infinite.
        for (std::size_t i = 0; i != run; ++i) {
            std::byte const* block = codes->vector_at(slots[done + i]);
            distances[done + i] = unreached_();
            if (block) {
                positions[present] = done + i;
                stored[present++] = block;
            }
        }
        // Rows are met in no order the processor could guess: asking for all
        // of them at once overlaps their fetches.
        std::size_t const bytes = code_row_bytes(metric->dimensions);
        for (std::size_t i = 0; i != present; ++i)
            for (std::size_t offset = 0; offset < bytes; offset += 64)
                __builtin_prefetch(static_cast<std::byte const*>(stored[i]) + offset);
        float measured[run_limit];
        metric->batch_sealed(query, stored, present, measured);
        for (std::size_t i = 0; i != present; ++i)
            distances[positions[i]] = measured[i];
        done += run;
    }
}

std::size_t code_walk_t::keep_possible(candidate_t* candidates, std::size_t count, std::size_t k,
                                       std::byte const* query, metric_kind_t metric) const noexcept {
    // The k smallest upper bounds are kept in a short sorted run; more than
    // this many results are rare enough to rank all their candidates.
    constexpr std::size_t bounded_results = 64;
    bool const cosine = metric == metric_kind_t::cos_k && rule_ == scalar_quantizer_t::rule_t::unit_k;
    bool const l2sq = metric == metric_kind_t::l2sq_k && rule_ == scalar_quantizer_t::rule_t::shifted_k;
    std::size_t const dimensions = metric_.dimensions;
    // Returning count keeps every candidate, which is always correct and merely costs more exact
    // distances. Each early return below falls back on it.
    if (count <= k || k == 0 || k > bounded_results || !built_in_ || !(cosine || l2sq))
        return count;
    double const query_loss = code_row_loss(query, dimensions);
    if (!std::isfinite(query_loss))
        return count;
    // Between the vectors and the points their codes stand for lie at most
    // the two losses, so |exact - scale sqrt(code distance)| is bounded by
    // their sum, plus a margin for the rounding of the code distance to
    // binary32 and of this arithmetic.
    double const scale = quantizer_.scale();
    // Turns a code distance into an interval around the true distance, both as square roots. A
    // candidate without codes gets an infinite loss, hence low 0 and high infinity, so it is never
    // dropped.
    auto const bounds = [&](candidate_t const& candidate, double& low, double& high) noexcept {
        std::byte const* row = codes_.vector_at(candidate.slot);
        double const loss = row ? code_row_loss(row, dimensions) : std::numeric_limits<double>::infinity();
        double const centre = scale * std::sqrt(double(candidate.distance));
        double const spread = query_loss + loss + centre * 1e-6;
        low = centre > spread ? centre - spread : 0.0;
        high = centre + spread;
    };
    double nearest_highs[bounded_results];
    std::size_t held = 0;
    for (std::size_t i = 0; i != count; ++i) {
        double low, high;
        bounds(candidates[i], low, high);
        // False only for NaN, which would break the order of the sorted run.
        if (!(high == high))
            continue;
        if (held == k && !(high < nearest_highs[k - 1]))
            continue;
        // When the run is full the largest bound is overwritten. With k 3, bounds 1, 4, 6 and a
        // new 2, the 4 moves over the 6 and the run becomes 1, 2, 4.
        std::size_t position = held < k ? held++ : k - 1;
        for (; position != 0 && nearest_highs[position - 1] > high; --position)
            nearest_highs[position] = nearest_highs[position - 1];
        nearest_highs[position] = high;
    }
    // Without k finite upper bounds nothing proves that k others are nearer.
    if (held < k || !std::isfinite(nearest_highs[k - 1]))
        return count;
    // Exact distances are binary32 sums: a squared L2 within a relative
    // (n + 4) 2^-24 of the true one, a cosine within an absolute 4 (n + 4)
    // 2^-24, n the dimensions.
    double const rounding = (double(dimensions) + 4) * std::ldexp(1.0, -24) * 1.01;
    double const kth = nearest_highs[k - 1];
    // Squares the k-th bound back into the metric's own units and widens it for rounding on both
    // sides of the comparison. Between unit vectors the squared distance is twice the cosine
    // distance, hence the half: a bound of 0.2 gives 0.02 before the margin.
    double const beyond = cosine ? kth * kth / 2 + 8 * rounding : kth * kth * (1 + rounding) / (1 - rounding);
    std::size_t kept = 0;
    for (std::size_t i = 0; i != count; ++i) {
        double low, high;
        bounds(candidates[i], low, high);
        double const least = cosine ? low * low / 2 : low * low;
        // Ties stay. The k candidates behind the smallest upper bounds pass too, since their low
        // is at most kth, so at least k are kept. For squared L2 with kth 2, a candidate of centre
        // 5 and spread 1 has least 16 against about 4 and goes.
        if (!(least > beyond))
            candidates[kept++] = candidates[i];
    }
    return kept;
}

char const* code_walk_t::refusal(metric_punned_t const& metric) noexcept {
    switch (metric.metric_kind()) {
    case metric_kind_t::l2sq_k:
    case metric_kind_t::ip_k:
    case metric_kind_t::cos_k: break;
    default: return "The sq8 traversal covers the l2sq, ip and cos metrics only";
    }
    switch (metric.scalar_kind()) {
    case scalar_kind_t::f64_k:
    case scalar_kind_t::f32_k:
    case scalar_kind_t::f16_k:
    case scalar_kind_t::bf16_k: break;
    default: return "The sq8 traversal covers vectors of f64, f32, f16 and bf16 only";
    }
    if (!metric.usable() || metric.dimensions() == 0 || metric.dimensions() > max_dimensions)
        return "The sq8 traversal takes vectors of 1 to 32768 dimensions";
    return nullptr;
}

bool code_walk_t::activate(metric_punned_t const& metric, cast_routine_t to_f32) noexcept {
    switch (metric.metric_kind()) {
    case metric_kind_t::l2sq_k: rule_ = scalar_quantizer_t::rule_t::shifted_k; break;
    case metric_kind_t::ip_k: rule_ = scalar_quantizer_t::rule_t::symmetric_k; break;
    // Cosine lands here, and so would a metric that refusal turns down, so callers have to ask
    // refusal first.
    default: rule_ = scalar_quantizer_t::rule_t::unit_k; break;
    }
    if (!quantizer_.start(rule_, metric.dimensions()))
        return false;
    metric_ = {quantizer_.distance(), metric.dimensions()};
    to_f32_ = to_f32;
    rounds_ = metric.scalar_kind() == scalar_kind_t::f64_k;
    built_in_ = metric.kernel_slot() != kernel_slot_t::none_k;
    codes_.reset();
    codes_.shape(code_row_bytes(metric.dimensions()));
    active_ = true;
    // Zeroing threads_ makes reserve allocate the scratch anew. Its slices depend on the
    // dimensions, so a scratch sized for an earlier metric must not be kept just because it had
    // enough threads.
    std::size_t const threads = threads_;
    threads_ = 0;
    if (!reserve(slots_, threads)) {
        deactivate();
        return false;
    }
    return true;
}

void code_walk_t::deactivate() noexcept {
    active_ = false;
    codes_.reset();
    scratch_.release();
    threads_ = 0;
}

bool code_walk_t::reserve(std::size_t slots, std::size_t threads) noexcept {
    threads = threads ? threads : 1;
    // While inactive only the slot count is remembered, for activate to size the table with. The
    // thread count is not, so more than one thread id needs another reserve after activation.
    if (active_) {
        if (!codes_.reserve(slots))
            return false;
        if (threads > threads_) {
            std::size_t const slice = slice_bytes_();
            // Guards the product below against wrapping round to a small allocation.
            if (threads > std::numeric_limits<std::size_t>::max() / slice)
                return false;
            owned_array_gt<std::byte> scratch;
            if (!scratch.allocate(threads * slice))
                return false;
            // Swapped in only once allocated, so a failure leaves the old scratch usable. Its
            // contents are not carried over, so codes returned by encode_query do not outlast a
            // growth.
            scratch_.swap(scratch);
            threads_ = threads;
        }
    }
    slots_ = slots > slots_ ? slots : slots_;
    return true;
}

bool code_walk_t::encode_all(vector_store_t const& vectors, std::size_t begin, std::size_t end) noexcept {
    for (std::size_t slot = begin; slot != end; ++slot) {
        std::byte const* vector = vectors.vector_at(static_cast<slot_t>(slot));
        if (!vector)
            continue;
        std::byte* block = codes_.allocate_block();
        if (!block)
            return untrain_();
        // Uses the scratch of thread 0, so nothing else may be encoding on that id. The row is
        // written in full before publish makes it visible to readers.
        encode(vector, block, 0);
        codes_.publish(static_cast<slot_t>(slot), block);
    }
    return true;
}

bool code_walk_t::fill_missing(vector_store_t const& vectors, std::size_t begin, std::size_t end,
                               std::size_t thread) noexcept {
    for (std::size_t slot = begin; slot != end; ++slot) {
        std::byte const* vector = vectors.vector_at(static_cast<slot_t>(slot));
        if (!vector || codes_.vector_at(static_cast<slot_t>(slot)))
            continue;
        std::byte* block = codes_.allocate_block();
        // Unlike encode_all this keeps the training, because additions may be encoding with the
        // same ranges at this moment.
        if (!block)
            return false;
        encode(vector, block, thread);
        // An addition may have published its own codes since the check above, and readers may
        // already hold them, so they are not replaced.
        codes_.publish_if_empty(static_cast<slot_t>(slot), block);
    }
    return true;
}

void code_walk_t::clear() noexcept {
    if (!active_)
        return;
    codes_.clear();
    quantizer_.start(rule_, metric_.dimensions);
}

// Always returns false, so that a failing caller can forget the training and report the failure in
// one return.
bool code_walk_t::untrain_() noexcept {
    quantizer_.start(rule_, metric_.dimensions);
    return false;
}

bool code_walk_t::renew_codes_() noexcept {
    codes_.reset();
    // Sized by slots_ rather than by the slots being trained on, since later additions publish
    // into the slots reserved beyond those.
    return codes_.reserve(slots_);
}

// Leaves the source inactive, with no slots or threads counted. A proxy points at the members of
// the object it came from, so it has to be taken again from the new owner after a move.
void code_walk_t::take_(code_walk_t& other) noexcept {
    active_ = std::exchange(other.active_, false);
    rule_ = other.rule_;
    quantizer_ = std::move(other.quantizer_);
    metric_ = other.metric_;
    to_f32_ = other.to_f32_;
    rounds_ = other.rounds_;
    built_in_ = other.built_in_;
    codes_ = std::move(other.codes_);
    slots_ = std::exchange(other.slots_, 0);
    scratch_ = std::move(other.scratch_);
    threads_ = std::exchange(other.threads_, 0);
    rerank_depth_ = other.rerank_depth_;
}

} // namespace ostra::quorvex
