#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/graph/candidate_walk.hpp"
#include "engine/graph/context.hpp"
#include "engine/graph/graph_config.hpp"
#include "engine/graph/containers/growing_list.hpp"
#include "engine/graph/anchors.hpp"
#include "engine/graph/node_locks.hpp"
#include "engine/graph/node_record.hpp"
#include "engine/memory/owned_array.hpp"
#include "engine/graph/serialization_result.hpp"
#include "engine/memory/aligned_allocator.hpp"
#include "engine/memory/error.hpp"
#include "engine/memory/io/memory_mapped_file.hpp"
#include "engine/memory/memory_mapping_allocator.hpp"
#include "engine/memory/span.hpp"
#include "engine/messages.hpp"

namespace ostra::quorvex {

/// Where every descent starts: the graph's top level and the slot of a node on
/// that level, read together as one update published them.
struct entry_point_t {
    /// Highest level of any linked node; -1 while the graph is empty.
    level_t top_level;
    /// Slot of the entry node; 0 while the graph is empty.
    std::uint32_t slot;
};

/// Outcome of linking one vector into the graph.
struct add_result_t {
    /// No message on success.
    error_t error;
    /// The new slot + 1 for an addition; 0 for a relink and on failure.
    std::size_t new_size = 0;
    /// Neighbour lists scanned by the operation.
    std::size_t nodes_expanded = 0;
    /// Metric evaluations made by the operation.
    std::size_t distances_computed = 0;
    /// Diversity comparisons passed while choosing the node's own links; 0 for a relink.
    std::size_t link_refine_steps = 0;
    /// Diversity comparisons passed while re-selecting neighbours' lists; 0 for a relink.
    std::size_t reverse_refine_steps = 0;
    /// The slot that was linked.
    std::uint32_t slot = 0;
};

/// Outcome of one graph query; the results themselves stay in the `best`
/// buffer of the thread's context until its next operation.
struct graph_search_result_t {
    /// "Out of memory!" when the thread's containers could not grow.
    error_t error;
    /// Results in `best`, in ascending distance; never above the k asked for.
    std::size_t count = 0;
    /// Neighbour lists scanned.
    std::size_t nodes_expanded = 0;
    /// Metric evaluations.
    std::size_t distances_computed = 0;
};

namespace detail {

/// The beam width of insertions when the caller passes 0.
inline constexpr std::size_t default_expansion_add = 128;

/// Reaches the private steps of `index_gt` (node making, node locks, entry
/// publication) that insertion composes, so tests can drive them directly;
/// defined in index_testing.hpp.
template <typename index_at> struct index_internals_gt;

/// The graph block's header; see graph_serialization.hpp.
struct graph_header_t;

/// A round's kept beams and one thread's scratch for adding round members
/// to them; see batch_insertion.hpp.
struct batch_beams_t;
struct batch_member_scratch_t;
struct batch_round_t;
struct batch_chosen_t;
struct batch_walk_tally_t;

/// How a walk reads the neighbour lists of the nodes it expands.
enum class list_reading_t {
    /// Without locks: level 0 of queries, views, and graphs nobody writes meanwhile.
    unlocked,
    /// Under the lock of each node.
    locked,
    /// Under the lock of each node, skipping a node whose lock is taken.
    locked_or_skipped,
};

} // namespace detail

/// The hierarchical proximity graph: for every slot one packed node record
/// (key, level, one neighbour list per level 0 .. level). It stores no
/// vectors; its callers hand it a metric for every measuring operation.
///
/// Arrays (node table, lock bits, contexts) come from `dynamic_allocator_at`,
/// 64-byte aligned; node records from the page arena `tape_allocator_at`,
/// which frees them only all at once.
///
/// This file declares it; insertion, search, serialization and neighbour
/// selection define their members in files of their own, which graph.hpp
/// gathers for the code that uses a graph.
///
/// `try_reserve`, `clear`, `reset` and destruction need exclusive use.
/// Everything else may run concurrently: node count and capacity are atomic,
/// the entry point is one atomic word written under `level_mutex_`, neighbour
/// lists are written under their node's lock.
template <typename dynamic_allocator_at = aligned_allocator_gt<char, 64>,
          typename tape_allocator_at = memory_mapping_allocator_gt<64>>
class index_gt {
  public:
    /// Caller key of a node, unsigned 64-bit.
    using key_t = std::uint64_t;
    /// Position of a node, unsigned 32-bit.
    using slot_t = std::uint32_t;
    /// The arena type of node records.
    using tape_allocator_t = tape_allocator_at;
    /// The allocator type of the arrays.
    using dynamic_allocator_t = dynamic_allocator_at;

    /// A graph of shape `config`, completed by `complete_graph_config`, with
    /// capacity 0 and no contexts; allocates nothing. An invalid shape leaves
    /// the default one (16, 32) and its message in `refusal()`.
    explicit index_gt(graph_config_t config = {}) noexcept {
        if (error_t error = complete_graph_config(config)) {
            refusal_ = error.release();
            config = graph_config_t{};
            complete_graph_config(config).dismiss();
        }
        config_ = config;
        level_multiplier_ = 1.0 / std::log(static_cast<double>(config_.connectivity));
        list_bytes_ = neighbour_list_bytes(config_.connectivity);
        base_list_bytes_ = neighbour_list_bytes(config_.base_connectivity);
    }

    index_gt(index_gt const&) = delete;
    index_gt& operator=(index_gt const&) = delete;

    /// Releases nodes, arrays, contexts and any mapping.
    ~index_gt() noexcept { reset(); }

    /// Links a new node for `key` into the next free slot. `vector` is the
    /// address of the vector in the stored kind; `metric(vector, slot)` and
    /// `metric(slot, slot)` measure through the caller's storage. `expansion`
    /// is the beam width (0 for 128), `thread` selects the context, and
    /// `on_success(slot)` records the vector for the slot before the node is
    /// linked anywhere. Fails with "Can't add to an immutable index",
    /// "Reserve capacity ahead of insertions!" or "Out of memory!", with no
    /// slot taken. A `walk` (candidate_walk.hpp) makes the search for
    /// candidates run on its metric; they are ranked by `metric` before
    /// links are chosen.
    template <typename metric_at, typename on_success_at, typename walk_at = detail::linking_walk_t>
    add_result_t add(key_t key, std::byte const* vector, metric_at&& metric, std::size_t expansion,
                     std::size_t thread, on_success_at&& on_success, walk_at walk = {}) noexcept;

    /// Re-links the existing node of `slot` at its own level for `key` and a
    /// new vector, as when a removed entry's slot is reused; `on_success(slot)`
    /// runs after all linking. Never changes the entry point. `walk` as for `add`.
    template <typename metric_at, typename on_success_at, typename walk_at = detail::linking_walk_t>
    add_result_t relink(slot_t slot, key_t key, std::byte const* vector, metric_at&& metric,
                        std::size_t expansion, std::size_t thread, on_success_at&& on_success,
                        walk_at walk = {}) noexcept;

    /// Links `count` new nodes with `keys` into the slots size() .. size() +
    /// count - 1, whose vectors `metric` already measures by slot, on up to
    /// `threads` contexts. The graph that results depends only on the graph
    /// before and the vectors in slot order: never on `threads`, scheduling
    /// or which kernels measure. Levels come from the slot alone.
    /// `on_round(added)` runs on the calling thread after every round with
    /// the number linked so far; false stops the batch. `stop()`, asked by
    /// the workers before each element (from several threads at once),
    /// stops it too when true. Needs exclusive use, the capacity and
    /// `threads` contexts reserved. On failure ("Out of memory!", "Batch
    /// addition was stopped", or a refusal of `add`) the graph is as it was
    /// before the call. The candidates of the links are searched on `walk`, a
    /// cheaper metric of slot against slot whose distances, like `metric`'s,
    /// no thread count or kernel set changes (integer sums over codes of the
    /// vectors), and ranked again by `metric` before any link is chosen; or,
    /// by default, on `metric` itself.
    template <typename metric_at, typename round_at, typename stop_at, typename walk_at = detail::linking_walk_t>
    error_t add_batch(key_t const* keys, std::size_t count, metric_at&& metric, std::size_t expansion,
                      std::size_t threads, round_at&& on_round, stop_at&& stop, walk_at const& walk = {}) noexcept;

    /// The `k` closest nodes that a walk from the entry point reaches, of those
    /// `accept(slot)` admits, left in ascending distance in the `best` buffer of
    /// `thread`'s context. `limit` is the beam width on level 0; refused nodes
    /// still guide the walk. Takes no lock on level 0.
    template <typename metric_at, typename accept_at>
    graph_search_result_t search(std::byte const* query, std::size_t k, std::size_t limit, std::size_t thread,
                                 metric_at&& metric, accept_at&& accept) noexcept;

    /// Appends to `found`, in the order the walk meets them, the nodes within
    /// `radius` of `query` (distance <= radius) that `accept(slot)` admits.
    /// The walk is the search's, with a beam of width `limit` on level 0 that
    /// never drops a node within the radius: it stops once the closest node
    /// left to expand lies beyond both the radius and the beam, so the nodes
    /// reached are those linked to the query's region. The count is the
    /// number appended; "Out of memory!" when a container cannot grow, with
    /// `found` then holding part of the answer. Takes no lock on level 0.
    template <typename metric_at, typename accept_at>
    graph_search_result_t search_radius(std::byte const* query, float radius, std::size_t limit,
                                        std::size_t thread, metric_at&& metric, accept_at&& accept,
                                        growing_list_gt<candidate_t>& found) noexcept;

    /// Makes the graph able to hold `request.capacity` slots with contexts for
    /// max(`threads_add`, `threads_search`) thread ids.
    ///
    /// Limits no larger than the granted ones change nothing. On a graph
    /// without nodes a capacity of 0 only records the limits. Otherwise a new
    /// node table, new cleared lock bits and fresh contexts (refine pools
    /// and gathering arrays for a full list plus one) replace the old ones; nodes keep
    /// their addresses and links, and level generators and counters restart.
    /// A capacity below the node count is raised to it, so no node is lost.
    /// False, with the graph unchanged, when any piece cannot be allocated.
    bool try_reserve(index_limits_t request) noexcept {
        if (limits_.threads_add >= request.threads_add && limits_.threads_search >= request.threads_search &&
            limits_.capacity >= request.capacity)
            return true;
        std::size_t const count = node_count_.load();
        // Recording limits without contexts is safe only while no context
        // exists at all: insertions then refuse to start.
        if (request.capacity == 0 && count == 0 && contexts_.size() == 0) {
            limits_ = request;
            return true;
        }
        request.capacity = (std::max)(request.capacity, count);
        // Slots are 32-bit and all ones marks an empty cell of the visited set.
        if (request.capacity > std::numeric_limits<std::uint32_t>::max())
            return false;
        // A re-selection pools a full list plus the new node.
        std::size_t const widest_list = (std::max)(config_.connectivity, config_.base_connectivity);
        if (widest_list >= std::numeric_limits<std::size_t>::max() / 2)
            return false;

        node_locks_t new_locks;
        node_pointers_t new_pointers;
        contexts_t new_contexts;
        anchors_t new_anchors;
        if (!new_locks.allocate(request.capacity) || !new_pointers.allocate(request.capacity) ||
            !new_contexts.allocate(request.threads()) ||
            !new_anchors.allocate(request.capacity, tracked_levels_(request.capacity)))
            return false;
        for (context_t& context : new_contexts)
            if (!context.refine_pool.reserve(widest_list + 1) || !context.gathered.allocate(2 * widest_list + 1) ||
                !context.measured.allocate(2 * widest_list + 1) ||
                !context.linked.allocate((static_cast<std::size_t>(highest_sampled_level_()) + 1) *
                                         config_.connectivity))
                return false;
        if (count != 0)
            std::memcpy(new_pointers.data(), node_pointers_.data(), count * sizeof(std::byte*));

        limits_ = request;
        node_capacity_.store(request.capacity);
        node_locks_.swap(new_locks);
        node_pointers_.swap(new_pointers);
        contexts_.swap(new_contexts);
        anchors_.swap(new_anchors);
        anchor_lists_();
        return true;
    }

    /// Drops every node: the arena releases its pages, the node count becomes
    /// 0 and the entry point (-1, 0). Capacity, limits, lock bits and contexts
    /// stay, so the next insertion takes slot 0.
    void clear() noexcept {
        std::size_t const count = node_count_.load();
        // Released records must not stay reachable through the table.
        for (std::size_t slot = 0; slot != count; ++slot)
            node_pointers_[slot] = nullptr;
        node_arena_.reset();
        node_count_.store(0);
        anchors_.clear();
        std::lock_guard<std::mutex> lock(level_mutex_);
        publish_entry_point_(-1, 0);
    }

    /// Returns to the just-constructed state with the configuration kept: no
    /// nodes, no arrays, no contexts, limits (0, 0, 0), no mapping.
    void reset() noexcept {
        node_arena_.reset();
        node_count_.store(0);
        {
            std::lock_guard<std::mutex> lock(level_mutex_);
            publish_entry_point_(-1, 0);
        }
        node_pointers_.release();
        contexts_.release();
        node_locks_.release();
        anchors_.release();
        limits_ = index_limits_t{};
        node_capacity_.store(0);
        mapped_file_ = memory_mapped_file_t{};
    }

    /// Why the shape given at construction was refused, or null when it was taken.
    char const* refusal() const noexcept { return refusal_; }
    /// The completed shape; saved in the graph block.
    graph_config_t const& config() const noexcept { return config_; }
    /// The limits last granted by `try_reserve`; not saved.
    index_limits_t const& limits() const noexcept { return limits_; }
    /// Number of slots handed out, `node_count_`; slots below it are in use.
    std::size_t size() const noexcept { return node_count_.load(); }
    /// Number of slots with a node-table entry and a lock bit, `node_capacity_`.
    std::size_t capacity() const noexcept { return node_capacity_.load(); }
    /// Number of per-thread contexts; 0 until a reallocating `try_reserve`.
    std::size_t contexts_count() const noexcept { return contexts_.size(); }
    /// The context of thread id `thread`, below contexts_count().
    context_t& context(std::size_t thread) noexcept { return contexts_[thread]; }
    /// The context of thread id `thread`, below contexts_count().
    context_t const& context(std::size_t thread) const noexcept { return contexts_[thread]; }

    /// 1 / ln(connectivity), the scale of sampled levels.
    double level_multiplier() const noexcept { return level_multiplier_; }
    /// Bytes of a list on levels 1 and above: 4 + 4 x connectivity.
    std::size_t list_bytes() const noexcept { return list_bytes_; }
    /// Bytes of the level-0 list: 4 + 4 x base connectivity.
    std::size_t base_list_bytes() const noexcept { return base_list_bytes_; }
    /// Bytes of the record of a node of `level`; 0 for a negative level or a
    /// size that does not fit.
    std::size_t node_bytes(level_t level) const noexcept {
        std::size_t bytes = 0;
        return node_record_bytes(base_list_bytes_, list_bytes_, level, bytes) ? bytes : 0;
    }

    /// The node of `slot`, below size(); its record stays valid until `clear`,
    /// `reset` or destruction.
    node_t node_at(std::size_t slot) const noexcept {
        return node_t(__atomic_load_n(&node_pointers_[slot], __ATOMIC_ACQUIRE));
    }
    /// The neighbour list of `node` on `level`, 0 .. node.level().
    neighbours_ref_t neighbours(node_t node, level_t level) const noexcept {
        return node.neighbours(base_list_bytes_, list_bytes_, level);
    }

    /// The top level and entry slot of one and the same update.
    entry_point_t entry_point() const noexcept {
        return unpack_entry_point_(entry_point_.load(std::memory_order_acquire));
    }
    /// The highest level of any node; -1 while empty. Use entry_point() to
    /// pair it with its entry slot.
    level_t top_level() const noexcept { return entry_point().top_level; }
    /// The slot where every descent starts; 0 while empty.
    std::uint32_t entry_slot() const noexcept { return entry_point().slot; }

    // ---- Saved graph block and views (graph_serialization.hpp) ----

    /// Bytes of the graph block: its 40-byte header, then 2 + the record size
    /// for every node.
    std::size_t serialized_length() const noexcept;

    /// Writes the graph block through `output(bytes, length)`, which returns
    /// true when it took every byte: the header ("Failed to serialize the
    /// header into stream"), the levels, the records ("Failed to serialize
    /// into stream"). Needs no concurrent additions or removals.
    template <typename output_at> serialization_result_t save_to_stream(output_at&& output) const noexcept;

    /// Rebuilds the graph from `input(buffer, length)`, which returns true
    /// when it delivered exactly `length` bytes; `stream_bytes` is the most
    /// the input can still deliver, against which every count is checked
    /// before anything is allocated from it. Resets first, then reserves the
    /// node count with the thread limits held before (0 counting as 1). A
    /// stream that is short, of an invalid shape or with a level, entry slot
    /// or neighbour list out of range is refused and leaves the graph empty.
    template <typename input_at>
    serialization_result_t load_from_stream(input_at&& input, std::size_t stream_bytes) noexcept;

    /// Makes the graph a view of the block starting at `offset` of `file`'s
    /// bytes (already mapped or borrowed): node addresses point into them and
    /// nothing is copied. The same checks as a load, "File is corrupted and
    /// lacks a header" and "File is corrupted and can't fit all the nodes"
    /// for bytes that end too early. On success the graph keeps `file` and is
    /// immutable; with no nodes, or on failure, `file` is released at once
    /// and the graph is empty and mutable.
    serialization_result_t view(memory_mapped_file_t file, std::size_t offset) noexcept;

    /// True while the graph is a view of a saved file or a caller's buffer;
    /// such a graph is immutable.
    bool is_immutable() const noexcept { return static_cast<bool>(mapped_file_); }
    /// Bytes of the in-memory anchors and ranks of every node, for memory accounting.
    std::size_t anchor_bytes() const noexcept { return anchors_.bytes(); }
    /// The arena of node records, for memory accounting.
    tape_allocator_t const& node_arena() const noexcept { return node_arena_; }

  private:
    friend struct detail::index_internals_gt<index_gt>;

    using node_pointers_t = owned_array_gt<std::byte*, dynamic_allocator_at>;
    using node_locks_t = node_locks_gt<dynamic_allocator_at>;
    using contexts_t = owned_array_gt<context_t, dynamic_allocator_at>;
    using anchors_t = anchors_gt<dynamic_allocator_at>;

    /// A new zeroed record of `level` with `key` and `level` written, from the
    /// arena, or an empty node when the arena cannot get memory. The address
    /// is not stored anywhere.
    node_t node_make_(key_t key, level_t level) noexcept {
        std::size_t bytes = 0;
        if (!node_record_bytes(base_list_bytes_, list_bytes_, level, bytes))
            return node_t();
        std::byte* record = node_arena_.allocate(bytes);
        if (!record)
            return node_t();
        std::memset(record, 0, bytes);
        node_t const node(record);
        node.set_key(key);
        node.set_level(level);
        return node;
    }

    /// Spins until the lock of `slot` is taken.
    void lock_node_(std::size_t slot) noexcept { node_locks_.lock(slot); }
    /// One attempt at the lock of `slot`; true when taken.
    bool try_lock_node_(std::size_t slot) noexcept { return node_locks_.try_lock(slot); }
    /// Releases the lock of `slot`, held by this thread.
    void unlock_node_(std::size_t slot) noexcept { node_locks_.unlock(slot); }

    /// Stores the record of `slot`; the release pairs with node_at(), so a
    /// thread that meets the slot in a list also sees the record's contents.
    void store_node_(std::size_t slot, node_t node) noexcept {
        __atomic_store_n(&node_pointers_[slot], node.data(), __ATOMIC_RELEASE);
    }

    /// The slots below which every node is stored: an insertion stores its
    /// node before it counts it, under `level_mutex_`, so the acquire pairs
    /// with that count and the node table entries below it are visible. Read
    /// once per list, it lets a walk test slots without loading their node.
    std::size_t published_slots_() const noexcept { return node_count_.load(std::memory_order_acquire); }

    /// True for a slot that can be followed, `published` coming from
    /// published_slots_(): lists of records this graph wrote hold only such
    /// slots, but a lock-free reader may combine halves of two writes of one
    /// cell into a slot still being inserted, or not inserted at all.
    static bool is_valid_slot_(std::uint32_t slot, std::size_t published) noexcept { return slot < published; }

    /// Hints that the node table entry of `slot` is needed soon.
    void prefetch_node_address_(std::uint32_t slot) const noexcept { __builtin_prefetch(&node_pointers_[slot]); }

    /// Hints that the level-`level` list of `slot`'s node, which exists, is
    /// read soon. Changes nothing; only the processor's caches see it.
    void prefetch_list_(std::uint32_t slot, level_t level) const noexcept {
        std::byte const* list = neighbours(node_at(slot), level).data();
        std::size_t const bytes = level == 0 ? base_list_bytes_ : list_bytes_;
        for (std::size_t offset = 0; offset < bytes; offset += 64)
            __builtin_prefetch(list + offset);
        __builtin_prefetch(list + bytes - 1);
    }

    /// Capacity of the neighbour list on `level`.
    std::size_t list_capacity_(level_t level) const noexcept {
        return level == 0 ? config_.base_connectivity : config_.connectivity;
    }

    // ---- Saved graph block and views (graph_serialization.hpp) ----

    /// Completes and takes `config`, deriving the list sizes; the shape stays
    /// as it was on failure.
    error_t configure_(graph_config_t config) noexcept;
    /// The highest level the level sampler can draw at this connectivity.
    level_t highest_sampled_level_() const noexcept;
    /// Checks the entry slot and every level of `header.node_count` nodes
    /// (`level_of(slot)`) and sums their record sizes into `record_bytes`;
    /// the refusal's message, or null.
    template <typename level_of_at>
    char const* check_levels_(detail::graph_header_t const& header, level_of_at&& level_of,
                              std::size_t& record_bytes) const noexcept;
    /// Checks a record of `level` among `count` nodes: its own level and every
    /// neighbour list's count and slots; the refusal's message, or null.
    template <typename level_of_at>
    char const* check_record_(node_t node, level_t level, std::size_t count, level_of_at&& level_of) const noexcept;
    /// Publishes `count` stored nodes and the header's entry point.
    void publish_loaded_(std::size_t count, detail::graph_header_t const& header) noexcept;

    level_t sample_level_(context_t& context) noexcept;

    template <typename first_at, typename metric_at>
    candidate_t descend_greedy_(first_at first, slot_t start, level_t from, level_t to,
                                detail::list_reading_t reading, metric_at& metric, context_t& context) noexcept;

    template <typename first_at, typename metric_at, typename rule_at>
    bool search_level_(first_at first, candidate_t start, level_t level, detail::list_reading_t reading, slot_t own,
                       metric_at& metric, rule_at& rule, context_t& context) noexcept;

    template <typename first_at, typename metric_at>
    bool search_for_links_(first_at first, candidate_t start, slot_t slot, level_t level, std::size_t limit,
                           detail::list_reading_t reading, metric_at& metric, context_t& context) noexcept;

    /// Takes what `reading` asks for before the list of `slot` is read: true
    /// when the list may be read, false when `slot` is skipped (a lock taken
    /// by someone else, asked for with `locked_or_skipped`; the lock of `own`
    /// is always waited for).
    bool open_list_(slot_t slot, detail::list_reading_t reading, slot_t own) noexcept {
        switch (reading) {
        case detail::list_reading_t::unlocked:
            return true;
        case detail::list_reading_t::locked_or_skipped:
            if (slot != own)
                return try_lock_node_(slot);
            break;
        case detail::list_reading_t::locked:
            break;
        }
        lock_node_(slot);
        return true;
    }
    /// How queries read the upper levels: under locks while insertions may
    /// write them, without on a view.
    detail::list_reading_t upper_reading_() const noexcept {
        return is_immutable() ? detail::list_reading_t::unlocked : detail::list_reading_t::locked;
    }
    /// Releases what open_list_ took for `slot`.
    void close_list_(slot_t slot, detail::list_reading_t reading) noexcept {
        if (reading != detail::list_reading_t::unlocked)
            unlock_node_(slot);
    }

    /// The context of `thread` with `best` and `frontier` cleared and reserved
    /// for an insertion of beam width `expansion`, which a 0 sets to the
    /// default first; null, with the message in `error`, on a view, without
    /// a context for the thread, or without memory.
    context_t* prepare_insertion_(std::size_t thread, std::size_t& expansion, error_t& error) noexcept;

    /// Links `slot`, whose vector is `vector`, on its levels up to `level`
    /// from `entry`: the descent, then on each level the search for
    /// candidates, its own links and the reverse ones; the candidates are
    /// searched on `walk`, reading lists as `reading` says. A level search
    /// that cannot grow its visited set leaves what it found; with
    /// `stops_without_memory` the linking stops there and returns false, the
    /// levels done keeping their new links and the rest their old ones.
    template <typename metric_at, typename walk_at>
    bool link_levels_(slot_t slot, std::byte const* vector, level_t level, entry_point_t entry,
                      std::size_t expansion, detail::list_reading_t reading, bool stops_without_memory,
                      metric_at& metric, walk_at const& walk, context_t& context) noexcept;

    /// Ranks the context's `best`, found by a walk on another metric, by
    /// `metric(first, slot)`, `first` being the new vector's address or its
    /// slot; false when the closest by `metric` were not all among the walk's
    /// own closest, so that the walk may have missed closer ones. An empty
    /// `best` gives true.
    template <typename first_at, typename metric_at>
    bool rank_candidates_(first_at first, metric_at& metric, context_t& context) noexcept;

    template <typename metric_at>
    std::size_t select_diverse_(candidate_t* candidates, std::size_t count, std::size_t capacity, metric_at& metric,
                                context_t& context, std::uint64_t& refine_steps) noexcept;

    template <typename metric_at>
    span_gt<candidate_t> form_links_to_closest_(slot_t slot, level_t level, metric_at& metric,
                                                context_t& context) noexcept;

    template <typename metric_at>
    span_gt<candidate_t> relist_(slot_t slot, level_t level, metric_at& metric, context_t& context) noexcept;

    template <typename metric_at>
    void form_reverse_links_(slot_t slot, span_gt<candidate_t> chosen, level_t level, metric_at& metric,
                             context_t& context) noexcept;

    /// Settles the rewrite of `owner`'s `list` on `level` from the `old`
    /// members to those it holds now: an old member whose anchor the list
    /// holds and cannot hand on is put back, in a free cell or instead of a
    /// member that holds no such anchor, the farthest first; the new members
    /// gain anchors (neighbour_selection.hpp).
    void settle_list_(slot_t owner, neighbours_ref_t list, level_t level, slot_t const* old,
                      std::size_t old_count) noexcept;

    /// When `slot` has no anchor on `level` after its reverse links, puts it
    /// into the list of the closest of its `chosen` neighbours that can
    /// anchor it, or else of the nodes their lists lead to (neighbour_selection.hpp).
    void give_way_in_(slot_t slot, span_gt<candidate_t> chosen, level_t level, context_t& context) noexcept;

    /// Makes the level-`level` list of `owner` name `target`, in a free cell
    /// or instead of a link that holds no anchor, under `owner`'s lock; true
    /// when the list names it afterwards (neighbour_selection.hpp).
    bool link_into_(slot_t owner, slot_t target, level_t level, bool anchoring = false) noexcept;

    /// The levels whose anchors are kept for a capacity: every one the level
    /// sampler is expected to give at least an eighth of a node. Above them,
    /// more nodes than a list and its owner would be needed before any list
    /// dropped a link, and that is rarer than one build in ten thousand.
    std::size_t tracked_levels_(std::size_t capacity) const noexcept {
        std::size_t levels = 1;
        for (double expected = static_cast<double>(capacity) / static_cast<double>(config_.connectivity);
             expected * 8 > 1 && levels <= static_cast<std::size_t>(highest_sampled_level_());
             expected /= static_cast<double>(config_.connectivity))
            ++levels;
        return levels;
    }

    /// Rebuilds every node's rank and anchors from the lists, as a walk
    /// from the entry node reaches them; needs exclusive use
    /// (graph_anchoring.hpp).
    void anchor_lists_() noexcept;

    /// Asks `owner`'s list, whose lock the caller holds, to drop its link to
    /// `member` on `level`: granted unless the link is the member's anchor
    /// and no other list that names the member can take the anchor over
    /// (graph_anchoring.hpp).
    bool release_link_(slot_t member, level_t level, slot_t owner) noexcept;

    // ---- Batch rounds (batch_insertion.hpp) ----

    context_t* prepare_batch_context_(std::size_t thread, std::size_t expansion) noexcept;

    template <typename metric_at, typename walk_at>
    bool link_batch_element_(slot_t slot, entry_point_t entry, std::size_t expansion, detail::batch_beams_t& beams,
                             std::size_t position, metric_at& metric, walk_at const& walk, bool walking,
                             detail::batch_walk_tally_t& tally, context_t& context) noexcept;

    template <typename metric_at>
    bool add_round_members_(slot_t slot, detail::batch_round_t const& members, entry_point_t entry,
                            detail::batch_beams_t const& beams, detail::batch_chosen_t const& chosen,
                            metric_at& metric, context_t& context, detail::batch_member_scratch_t& scratch) noexcept;

    template <typename metric_at>
    bool link_above_top_(detail::batch_round_t const& round, level_t old_top, level_t round_top, metric_at& metric,
                         context_t& context) noexcept;

    template <typename metric_at>
    bool apply_reverse_links_(std::pair<std::uint32_t, std::uint32_t> const* pairs, std::size_t count,
                              level_t level, metric_at& metric, context_t& context,
                              std::vector<candidate_t>& pool) noexcept;

    /// Gives every node that no walk from the entry node reaches a link from
    /// a node that walks do reach (reachability_repair.hpp); needs exclusive
    /// use. False when the walks could not get their memory, which leaves
    /// the graph as it was or partly mended.
    template <typename metric_at> bool link_unreached_(metric_at& metric) noexcept;

    /// Makes every node of each level reach the entry node through that
    /// level's links and the entry node reach every node, so that a search
    /// entering a level at any node can reach all of it
    /// (level_connection.hpp); needs exclusive use. False when it could not
    /// get its memory, which leaves the graph partly mended.
    template <typename metric_at> bool connect_levels_(metric_at& metric) noexcept;
    template <typename metric_at> bool connect_level_(level_t level, metric_at& metric) noexcept;

    /// Publishes the top level and entry slot as one word, so that a search
    /// never combines a new level with an old entry. The caller holds
    /// `level_mutex_`; the release store pairs with the acquire load of
    /// entry_point(), so a reader also sees the entry node's table entry.
    void publish_entry_point_(level_t top_level, std::uint32_t slot) noexcept {
        std::uint64_t const level_bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(top_level));
        entry_point_.store(level_bits << 32 | slot, std::memory_order_release);
    }

    static entry_point_t unpack_entry_point_(std::uint64_t word) noexcept {
        return {static_cast<level_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32))),
                static_cast<std::uint32_t>(word)};
    }

    /// The packed entry point of an empty graph: level -1, slot 0.
    static constexpr std::uint64_t empty_entry_point_ = std::uint64_t(0xFFFFFFFF) << 32;

    /// Slots with a node-table entry and a lock bit; equals `limits_.capacity`
    /// after a reallocating `try_reserve`.
    std::atomic<std::size_t> node_capacity_{0};
    /// Slots handed out, in the order insertions reserved them; never handed back.
    std::atomic<std::size_t> node_count_{0};
    /// Completed shape.
    graph_config_t config_{16, 32};
    /// The message of a shape refused at construction; static text.
    char const* refusal_ = nullptr;
    /// Limits last granted.
    index_limits_t limits_{};
    /// Owns every record this graph made; no pages while the graph is a view.
    tape_allocator_t node_arena_;
    /// 1 / ln(connectivity).
    double level_multiplier_ = 0.36067376022224085;
    /// 4 + 4 x connectivity.
    std::size_t list_bytes_ = 68;
    /// 4 + 4 x base connectivity.
    std::size_t base_list_bytes_ = 132;
    /// Holds a mapping while the graph is a view of a saved file or buffer.
    memory_mapped_file_t mapped_file_;
    /// Held by every writer of the entry point.
    std::mutex level_mutex_;
    /// Top level (high 32 bits, sign-extended) and entry slot (low 32 bits),
    /// one word so that the pair is read consistently without the mutex.
    std::atomic<std::uint64_t> entry_point_{empty_entry_point_};
    /// One record address per slot below the capacity; null until made.
    node_pointers_t node_pointers_;
    /// One lock bit per slot below the capacity.
    node_locks_t node_locks_;
    /// The anchor of every slot below the capacity on the lowest levels.
    anchors_t anchors_;
    /// One context per thread id.
    contexts_t contexts_;
};

} // namespace ostra::quorvex
