#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/dense/code_walk.hpp"
#include "engine/dense/vector_store.hpp"
#include "engine/metrics/casts.hpp"
#include "engine/metrics/metric_punned.hpp"

namespace ostra::quorvex {

/// Codes a dense index keeps for its own single additions while its searches
/// walk exactly: once `training_rows` vectors are stored, the quantiser is
/// trained on them and every later single addition searches the candidates
/// of its links on codes, ranking them by exact distance before it links
/// (candidate_walk.hpp), as additions do on the codes of the sq8 traversal.
/// Searches, saved streams and the distances kept with links never see them.
///
/// The training runs once, in the addition that first finds the rows there,
/// while other additions go on linking exactly; vectors added later are
/// coded with the ranges as trained, clamped to them. With one thread that
/// addition is always the same one, and codes are integers summed exactly,
/// so a build stays the same on every processor and kernel set.
///
/// An addition whose vector is published around the training is coded
/// either by itself or by the training, never by neither: the addition
/// publishes its vector, then reads the state by a read-modify-write
/// (`code_late`); the training turns the state to coding by another, then
/// reads the vectors. Read-modify-writes of one word are ordered, so one of
/// the two sees the other's write.
///
/// `prepare`, `release`, `reserve` and `encode_rows` need exclusive use;
/// the rest may run concurrently on distinct thread ids.
class build_codes_t {
  public:
    using slot_t = vector_store_t::slot_t;

    /// Vectors stored before the codes are trained: enough for the ranges of
    /// every dimension, and few enough that small builds gain too.
    static constexpr std::size_t training_rows = 1024;
    /// Below this a vector costs hardly more to measure than its codes, and
    /// the ranking the codes add is not won back.
    static constexpr std::size_t min_dimensions = 32;

    build_codes_t() noexcept = default;
    build_codes_t(build_codes_t&& other) noexcept { take_(other); }
    build_codes_t& operator=(build_codes_t&& other) noexcept {
        if (this != &other)
            take_(other);
        return *this;
    }

    /// Whether additions may train and walk on codes; true unless changed.
    bool enabled() const noexcept { return enabled_; }
    /// Turns the codes on or off for later additions; off releases them.
    void change_enabled(bool enabled) noexcept;

    /// Gets ready for `metric`'s vectors, untrained, when enabled and the
    /// metric is one the codes cover (`covers`), else keeps none; `to_f32`
    /// converts stored vectors into binary32 (null for binary32 itself).
    /// False without memory, with none kept.
    bool prepare(metric_punned_t const& metric, cast_routine_t to_f32) noexcept;
    /// Releases the codes and the training; `prepare` makes them ready again.
    void release() noexcept;
    /// Forgets the training and every code, keeping the room, as when the
    /// vectors are cleared or replaced.
    void clear() noexcept;
    /// Room for the codes of `slots` slots and the scratch of `threads`
    /// thread ids; false without memory.
    bool reserve(std::size_t slots, std::size_t threads) noexcept;

    /// Whether `metric`'s vectors are coded for additions.
    static bool covers(metric_punned_t const& metric) noexcept;
    /// Whether codes are kept for later training.
    bool active() const noexcept { return walk_.active(); }
    /// Whether additions walk on the codes: trained and every earlier vector coded.
    bool ready() const noexcept { return state_.load(std::memory_order_acquire) == ready_k; }
    /// Vectors the quantiser was trained on; 0 while untrained.
    std::size_t trained_count() const noexcept { return ready() ? walk_.trained_count() : 0; }

    /// Trains on the vectors published in the first `slot_count()` slots
    /// and codes them, when those are at least `training_rows`, nothing was
    /// trained yet and no other thread is training; runs with the scratch of
    /// `thread`. Without memory the codes stay untrained for good.
    template <typename slot_count_at>
    void train_when_due(vector_store_t const& vectors, slot_count_at&& slot_count, std::size_t thread) noexcept {
        if (state_.load(std::memory_order_relaxed) != untrained_k || slot_count() < training_rows)
            return;
        std::uint8_t expected = untrained_k;
        if (!state_.compare_exchange_strong(expected, training_k, std::memory_order_acq_rel))
            return;
        auto const every = [](slot_t) noexcept { return true; };
        if (!walk_.observe_all(vectors, slot_count(), thread, every)) {
            state_.store(failed_k, std::memory_order_release);
            return;
        }
        state_.exchange(coding_k, std::memory_order_acq_rel);
        // Out of memory, the slots left without codes are walked as out of reach.
        walk_.fill_missing(vectors, 0, slot_count(), thread);
        state_.store(ready_k, std::memory_order_release);
    }

    /// A block for one slot's codes; null without memory.
    std::byte* allocate_block() noexcept { return walk_.allocate_block(); }
    /// Writes the codes of the stored vector `vector` into `block`.
    void encode(std::byte const* vector, std::byte* block, std::size_t thread) const noexcept {
        walk_.encode(vector, block, thread);
    }
    /// Makes `block` the codes of `slot`.
    void publish(slot_t slot, std::byte* block) noexcept { walk_.publish(slot, block); }
    /// After an addition that did not walk on codes published the vector of
    /// `slot`: codes it, when the training finished meanwhile.
    void code_late(slot_t slot, std::byte const* vector, std::size_t thread) noexcept;
    /// Codes the rows a batch stored from slot `first`, once trained.
    void encode_rows(vector_store_t const& vectors, std::size_t first, std::size_t count) noexcept;

    /// What the graph walks with.
    code_proxy_t proxy() const noexcept { return walk_.proxy(); }
    /// Bytes of the codes.
    std::size_t memory_usage() const noexcept { return walk_.memory_usage(); }

  private:
    /// Training ends in `coding_k`: new vectors are coded, searches for
    /// links still walk exactly, while the vectors stored before are coded.
    enum state_t : std::uint8_t { untrained_k, training_k, coding_k, ready_k, failed_k };

    void take_(build_codes_t& other) noexcept;

    code_walk_t walk_;
    std::atomic<std::uint8_t> state_{untrained_k};
    bool enabled_ = true;
};

} // namespace ostra::quorvex
