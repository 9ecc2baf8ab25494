#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "engine/graph/batch_measure.hpp"
#include "engine/graph/candidate.hpp"
#include "engine/dense/vector_store.hpp"
#include "engine/memory/owned_array.hpp"
#include "engine/metrics/casts.hpp"
#include "engine/metrics/code_metric.hpp"
#include "engine/metrics/metric_kind.hpp"
#include "engine/metrics/metric_punned.hpp"
#include "engine/metrics/scalar_quantizer.hpp"

namespace ostra::quorvex {

/// What a walk on codes measures with: the code metric from a query's codes
/// to the codes of a slot. The batch form gives every slot exactly the
/// distance the pair form gives it. A slot whose codes are not yet published
/// (an insertion still running) is as far as can be.
struct code_proxy_t {
    using slot_t = vector_store_t::slot_t;

    /// The codes measured, one block per slot.
    vector_store_t const* codes;
    code_metric_t const* metric;

    /// The distance from the codes at `query` to those of `slot`.
    float operator()(std::byte const* query, slot_t slot) const noexcept {
        std::byte const* stored = codes->vector_at(slot);
        return stored ? (*metric)(query, stored) : unreached_();
    }
    /// `distances[i]` = (*this)(query, slots[i]) for every i below `count`.
    void batch(std::byte const* query, slot_t const* slots, std::size_t count, float* distances) const noexcept;
    /// Hints that `slot` is measured soon: its table entry, which the
    /// measuring reads before the codes, is fetched meanwhile.
    void prefetch(slot_t slot) const noexcept { codes->prefetch_entry(slot); }
    /// Integer sums of codes cost little per batch, so a list measured ahead
    /// and then not used costs more than its batch saves.
    static constexpr bool gains_from_wider_batches = false;

  private:
    static float unreached_() noexcept { return std::numeric_limits<float>::infinity(); }
};

/// How a dense index walks its graph when it searches.
enum class traversal_t : std::uint8_t {
    /// On the stored vectors with the index's metric.
    exact_k,
    /// On 8-bit codes of the vectors (`code_walk_t`); the visited candidates
    /// are then ranked by their exact distances.
    sq8_k,
};

/// The quantised walk of a dense index: an 8-bit code of every stored vector,
/// kept in memory beside the vectors and never saved, and the quantiser
/// trained on the live vectors that makes them. The codes live in blocks of
/// their own, one per slot, with the vectors' publication rules: a reused
/// slot gets a fresh block, so that a lock-free reader never meets codes
/// being rewritten, and a view, whose vectors are the file's, has codes all
/// the same.
///
/// Training takes exclusive use of the index; it runs when the walk is
/// switched on, at load and view, and at the end of a batch addition that
/// finds the quantiser untrained or the index grown to twice the vectors it
/// was trained on. Vectors added one at a time in between are coded with the
/// ranges as trained, clamped to them. Until it has seen a vector the walk
/// is not taken, and searches walk exactly.
///
/// `encode` and `encode_query` may run concurrently on distinct thread ids;
/// everything else needs exclusive use.
class code_walk_t {
  public:
    using slot_t = vector_store_t::slot_t;
    using proxy_t = code_proxy_t;

    /// Codes are summed in 32-bit lanes, which hold the sums of a sealed row
    /// of this many.
    static constexpr std::size_t max_dimensions = code_row_max_dimensions;

    /// Why vectors of `metric` cannot be walked on codes, or null: squared
    /// L2, inner product and cosine over binary64, binary32, binary16 and
    /// bfloat16 vectors of at most `max_dimensions` can.
    static char const* refusal(metric_punned_t const& metric) noexcept;

    code_walk_t() noexcept = default;
    code_walk_t(code_walk_t&& other) noexcept { take_(other); }
    code_walk_t& operator=(code_walk_t&& other) noexcept {
        if (this != &other)
            take_(other);
        return *this;
    }

    /// The traversal searches ask for.
    traversal_t traversal() const noexcept { return active_ ? traversal_t::sq8_k : traversal_t::exact_k; }
    /// Whether the codes are kept: the sq8 traversal is on.
    bool active() const noexcept { return active_; }
    /// Whether searches walk on codes: on and trained on at least one vector.
    bool walks() const noexcept { return active_ && quantizer_.observed() != 0; }
    /// Live vectors the quantiser was trained on.
    std::size_t trained_count() const noexcept { return quantizer_.observed(); }

    /// Candidates ranked by exact distance after a walk: 0 for the search's
    /// expansion. Never fewer than the k asked for are ranked, and of the
    /// rest only those that may be among the k nearest (`keep_possible`).
    std::size_t rerank_depth() const noexcept { return rerank_depth_; }
    void change_rerank_depth(std::size_t depth) noexcept { rerank_depth_ = depth; }

    /// Keeps codes for `metric`'s vectors from now on, untrained until
    /// `train`; `to_f32` converts stored vectors into binary32 (null for
    /// binary32 itself). False without memory.
    bool activate(metric_punned_t const& metric, cast_routine_t to_f32) noexcept;
    /// Back to the exact walk; the codes are released.
    void deactivate() noexcept;

    /// Room for the codes of `slots` slots and the scratch of `threads`
    /// thread ids; false, with what was there kept, without memory.
    bool reserve(std::size_t slots, std::size_t threads) noexcept;

    /// Retrains on the vectors of the first `slots` slots of `vectors` that
    /// `live(slot)` accepts, then codes every slot that has a vector (removed
    /// entries too: searches walk through them). False without memory, the
    /// walk then untrained.
    template <typename live_at>
    bool train(vector_store_t const& vectors, std::size_t slots, live_at&& live) noexcept {
        return observe_all(vectors, slots, 0, live) && encode_all(vectors, 0, slots);
    }
    /// Retrains on the vectors of the first `slots` slots that `live(slot)`
    /// accepts, with the scratch of `thread`, and forgets every code. False
    /// without memory, the walk then untrained.
    template <typename live_at>
    bool observe_all(vector_store_t const& vectors, std::size_t slots, std::size_t thread, live_at&& live) noexcept {
        if (!quantizer_.start(rule_, metric_.dimensions) || !renew_codes_())
            return untrain_();
        for (std::size_t slot = 0; slot != slots; ++slot) {
            std::byte const* vector = vectors.vector_at(static_cast<slot_t>(slot));
            if (vector && live(static_cast<slot_t>(slot)))
                quantizer_.observe(as_floats_(vector, thread));
        }
        quantizer_.finish();
        return true;
    }

    /// As `train`, with the work spread by `run(runs, item)`, which calls
    /// `item(thread, run)` once for every run below `runs`, on thread ids
    /// below those reserved, from several threads at once. The slots are
    /// observed and coded in runs of `train_run_slots`, whose ranges are
    /// joined in slot order, so that the codes are the same for any number
    /// of threads.
    template <typename live_at, typename run_at>
    bool train_in_runs(vector_store_t const& vectors, std::size_t slots, live_at&& live, run_at&& run) noexcept {
        if (!quantizer_.start(rule_, metric_.dimensions) || !renew_codes_())
            return untrain_();
        std::size_t const runs = (slots + train_run_slots - 1) / train_run_slots;
        std::vector<scalar_quantizer_t> ranges;
        std::vector<std::byte*> blocks;
        try {
            ranges.resize(runs);
            blocks.resize(slots);
        } catch (...) {
            return untrain_();
        }
        std::atomic<bool> refused{false};
        auto const slots_of = [&](std::size_t r) noexcept {
            return std::make_pair(r * train_run_slots, (std::min)(slots, (r + 1) * train_run_slots));
        };
        run(runs, [&](std::size_t thread, std::size_t r) noexcept {
            if (!ranges[r].start(rule_, metric_.dimensions)) {
                refused.store(true);
                return;
            }
            auto const [begin, end] = slots_of(r);
            for (std::size_t slot = begin; slot != end; ++slot) {
                std::byte const* vector = vectors.vector_at(static_cast<slot_t>(slot));
                if (vector && live(static_cast<slot_t>(slot)))
                    ranges[r].observe(as_floats_(vector, thread));
            }
        });
        if (refused.load())
            return untrain_();
        for (scalar_quantizer_t const& range : ranges)
            quantizer_.merge(range);
        quantizer_.finish();
        // Blocks are taken on this thread, in slot order.
        for (std::size_t slot = 0; slot != slots; ++slot)
            if (vectors.vector_at(static_cast<slot_t>(slot)) && !(blocks[slot] = codes_.allocate_block()))
                return untrain_();
        run(runs, [&](std::size_t thread, std::size_t r) noexcept {
            auto const [begin, end] = slots_of(r);
            for (std::size_t slot = begin; slot != end; ++slot)
                if (blocks[slot]) {
                    encode(vectors.vector_at(static_cast<slot_t>(slot)), blocks[slot], thread);
                    codes_.publish(static_cast<slot_t>(slot), blocks[slot]);
                }
        });
        return true;
    }
    /// Slots a run of `train_in_runs` observes and codes.
    static constexpr std::size_t train_run_slots = 512;

    /// Codes the slots from `begin` to `end` that have a vector, in fresh blocks.
    bool encode_all(vector_store_t const& vectors, std::size_t begin, std::size_t end) noexcept;
    /// Codes the slots from `begin` to `end` that have a vector and no codes,
    /// with the scratch of `thread`, while additions may publish codes of
    /// their own: a slot that gets them meanwhile keeps those. May run
    /// concurrently with `encode` and `publish`. False without memory, with
    /// the training kept and the slots not reached left without codes.
    bool fill_missing(vector_store_t const& vectors, std::size_t begin, std::size_t end,
                      std::size_t thread) noexcept;

    /// Forgets the training and every code, as when the vectors are cleared.
    void clear() noexcept;

    /// A block for one slot's codes; null without memory.
    std::byte* allocate_block() noexcept { return codes_.allocate_block(); }
    /// Writes the sealed codes of the stored vector `vector` into `block`,
    /// with the scratch of `thread`.
    void encode(std::byte const* vector, std::byte* block, std::size_t thread) const noexcept {
        encode_(as_floats_(vector, thread), block);
    }
    /// Makes `block` the codes of `slot` (null for none).
    void publish(slot_t slot, std::byte* block) noexcept { codes_.publish(slot, block); }

    /// The sealed codes of the query `vector`, in the stored kind, in the
    /// scratch of `thread`.
    std::byte const* encode_query(std::byte const* vector, std::size_t thread) const noexcept {
        std::byte* codes = scratch_of_(thread) + float_bytes_();
        encode_(as_floats_(vector, thread), codes);
        return codes;
    }

    /// Of the `count` candidates of a walk for the query whose sealed codes
    /// are `query` (from `encode_query`), keeps in place, in their order,
    /// every one whose exact distance by `metric` may be among the `k`
    /// smallest of them all, and returns how many it kept: never fewer than
    /// k, or all when there are no more. A candidate is dropped only when
    /// the code distances and the losses of the rows prove that at least k
    /// others are nearer by any exact distance the rounding of binary32
    /// sums of vectors of this length can give, so the k nearest by exact
    /// distance, and their order, are those of all the candidates. Only
    /// the built-in squared L2 and cosine are bounded so; for others, a
    /// caller's function among them, all are kept.
    std::size_t keep_possible(candidate_t* candidates, std::size_t count, std::size_t k, std::byte const* query,
                              metric_kind_t metric) const noexcept;

    /// For squared L2, when the query whose sealed codes are `query` lost
    /// nothing to them and the training lies on a grid
    /// (`scalar_quantizer_t::on_grid`): the square of the scale, by which
    /// `known_distance` turns code distances into exact ones. 0 otherwise.
    float exact_scale(std::byte const* query, metric_kind_t metric) const noexcept {
        if (!built_in_ || metric != metric_kind_t::l2sq_k || !quantizer_.on_grid() ||
            code_row_loss(query, metric_.dimensions) != 0)
            return 0;
        return quantizer_.scale() * quantizer_.scale();
    }
    /// The exact squared L2 distance of `candidate` from its code distance,
    /// bit for bit what the metric's binary32 sum gives, when `exact_scale`
    /// gave `scale` for the query and the candidate's vector lost nothing to
    /// its codes either: every difference and every partial sum is then a
    /// multiple of the scale's square below 2^24 of them, which binary32
    /// holds exactly. NaN when it has to be measured.
    float known_distance(candidate_t const& candidate, float scale) const noexcept {
        std::byte const* row = scale > 0 ? codes_.vector_at(candidate.slot) : nullptr;
        if (!row || code_row_loss(row, metric_.dimensions) != 0 || !(candidate.distance <= 16777216.0f))
            return std::numeric_limits<float>::quiet_NaN();
        return candidate.distance * scale;
    }

    /// What the graph walks with.
    proxy_t proxy() const noexcept { return {&codes_, &metric_}; }

    /// Bytes of the codes' arena.
    std::size_t memory_usage() const noexcept { return codes_.arena_bytes(); }

  private:
    void encode_(float const* floats, std::byte* row) const noexcept {
        float const loss = quantizer_.encode(floats, reinterpret_cast<std::int8_t*>(row), rounds_);
        seal_code_row(row, metric_.dimensions, loss);
    }
    void take_(code_walk_t& other) noexcept;
    bool untrain_() noexcept;
    /// Replaces every code block by none, with the table sized for the slots reserved.
    bool renew_codes_() noexcept;
    std::size_t float_bytes_() const noexcept { return (metric_.dimensions * sizeof(float) + 63) / 64 * 64; }
    std::size_t slice_bytes_() const noexcept {
        return float_bytes_() + (code_row_bytes(metric_.dimensions) + 63) / 64 * 64;
    }
    std::byte* scratch_of_(std::size_t thread) const noexcept {
        return const_cast<std::byte*>(scratch_.data()) + thread * slice_bytes_();
    }
    /// The vector as binary32: itself, or its conversion in the scratch of `thread`.
    float const* as_floats_(std::byte const* vector, std::size_t thread) const noexcept {
        std::byte* floats = scratch_of_(thread);
        if (to_f32_ && to_f32_(vector, metric_.dimensions, floats))
            return reinterpret_cast<float const*>(floats);
        return reinterpret_cast<float const*>(vector);
    }

    bool active_ = false;
    scalar_quantizer_t::rule_t rule_ = scalar_quantizer_t::rule_t::shifted_k;
    scalar_quantizer_t quantizer_;
    code_metric_t metric_;
    cast_routine_t to_f32_ = nullptr;
    /// Whether `to_f32_` rounds: binary64 vectors do, the narrower kinds not.
    bool rounds_ = false;
    /// Whether the exact distances are the built-in sums the bounds of
    /// `keep_possible` and `known_distance` hold for, not a caller's function.
    bool built_in_ = false;
    /// One sealed code row (code_metric.hpp) per slot.
    vector_store_t codes_;
    std::size_t slots_ = 0;
    /// Per thread id: the vector as binary32, then its codes.
    owned_array_gt<std::byte> scratch_;
    std::size_t threads_ = 0;
    std::size_t rerank_depth_ = 0;
};

} // namespace ostra::quorvex
