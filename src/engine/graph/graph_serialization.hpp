#pragma once

#include <algorithm>
#include <cmath>

#include "engine/graph/index.hpp"

// The graph block of a saved index: a 40-byte header, one signed 16-bit level
// per node, then every node record as it is in memory. Loading copies the
// records into the node arena; viewing points the node table into the bytes.
// Every value read is checked before it is trusted or allocated from, so a
// stream from anywhere can be refused but never make the graph read outside
// its records or allocate more than the stream's own size justifies.

namespace ostra::quorvex {

namespace detail {

/// The graph block's header as read from or written to a stream.
struct graph_header_t {
    std::uint64_t node_count = 0;
    std::uint64_t connectivity = 0;
    std::uint64_t base_connectivity = 0;
    /// The top level sign-extended to 64 bits; all ones for an empty graph.
    std::uint64_t top_level = 0;
    /// The entry slot zero-extended to 64 bits.
    std::uint64_t entry_slot = 0;

    void decode(std::byte const* bytes) noexcept {
        node_count = load_little_endian<std::uint64_t>(bytes);
        connectivity = load_little_endian<std::uint64_t>(bytes + 8);
        base_connectivity = load_little_endian<std::uint64_t>(bytes + 16);
        top_level = load_little_endian<std::uint64_t>(bytes + 24);
        entry_slot = load_little_endian<std::uint64_t>(bytes + 32);
    }

    void encode(std::byte* bytes) const noexcept {
        store_little_endian(bytes, node_count);
        store_little_endian(bytes + 8, connectivity);
        store_little_endian(bytes + 16, base_connectivity);
        store_little_endian(bytes + 24, top_level);
        store_little_endian(bytes + 32, entry_slot);
    }
};

} // namespace detail

template <typename dynamic_allocator_at, typename tape_allocator_at>
std::size_t index_gt<dynamic_allocator_at, tape_allocator_at>::serialized_length() const noexcept {
    std::size_t const count = node_count_.load();
    std::size_t bytes = graph_header_bytes;
    for (std::size_t slot = 0; slot != count; ++slot)
        bytes += graph_level_bytes + node_bytes(node_at(slot).level());
    return bytes;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename output_at>
serialization_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::save_to_stream(output_at&& output) const
    noexcept {
    serialization_result_t result;
    // One count for the whole write, so that the header, the levels and the
    // records always describe the same nodes.
    std::size_t const count = node_count_.load();
    entry_point_t const entry = entry_point();
    detail::graph_header_t header;
    header.node_count = count;
    header.connectivity = config_.connectivity;
    header.base_connectivity = config_.base_connectivity;
    header.top_level = static_cast<std::uint64_t>(static_cast<std::int64_t>(entry.top_level));
    header.entry_slot = entry.slot;
    std::byte header_bytes[graph_header_bytes];
    header.encode(header_bytes);
    if (!output(header_bytes, graph_header_bytes)) {
        result.error = detail::graph_header_write_message;
        return result;
    }

    // Levels go out in batches: one write per level would cost a call each.
    constexpr std::size_t batch_levels = 512;
    std::byte batch[batch_levels * graph_level_bytes];
    for (std::size_t first = 0; first < count; first += batch_levels) {
        std::size_t const last = (std::min)(count, first + batch_levels);
        for (std::size_t slot = first; slot != last; ++slot)
            detail::store_little_endian(batch + (slot - first) * graph_level_bytes, node_at(slot).level());
        if (!output(batch, (last - first) * graph_level_bytes)) {
            result.error = detail::stream_write_message;
            return result;
        }
    }
    for (std::size_t slot = 0; slot != count; ++slot) {
        node_t const node = node_at(slot);
        if (!output(node.data(), node_bytes(node.level()))) {
            result.error = detail::stream_write_message;
            return result;
        }
    }
    return result;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
error_t index_gt<dynamic_allocator_at, tape_allocator_at>::configure_(graph_config_t config) noexcept {
    if (error_t error = complete_graph_config(config))
        return error;
    config_ = config;
    level_multiplier_ = 1.0 / std::log(static_cast<double>(config_.connectivity));
    list_bytes_ = neighbour_list_bytes(config_.connectivity);
    base_list_bytes_ = neighbour_list_bytes(config_.base_connectivity);
    return {};
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
level_t index_gt<dynamic_allocator_at, tape_allocator_at>::highest_sampled_level_() const noexcept {
    // The level sampler draws u of at least 1 / 2147483646^2, so no node it
    // makes lies above floor(-ln(that u) x multiplier); 62 at connectivity 2.
    double const span = 2147483646.0;
    double const highest = std::log(span * span) * level_multiplier_;
    return highest >= 32767.0 ? level_t(32767) : static_cast<level_t>(highest);
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename level_of_at>
char const* index_gt<dynamic_allocator_at, tape_allocator_at>::check_levels_(detail::graph_header_t const& header,
                                                                           level_of_at&& level_of,
                                                                           std::size_t& record_bytes) const
    noexcept {
    std::size_t const count = static_cast<std::size_t>(header.node_count);
    level_t const top = static_cast<level_t>(static_cast<std::uint16_t>(header.top_level));
    std::uint32_t const entry = static_cast<std::uint32_t>(header.entry_slot);
    if (entry >= count)
        return detail::entry_slot_message;
    level_t const highest = highest_sampled_level_();
    std::size_t total = 0;
    for (std::size_t slot = 0; slot != count; ++slot) {
        level_t const level = level_of(slot);
        if (level < 0 || level > highest)
            return detail::level_range_message;
        // The entry node is the highest: a node above it could never be reached.
        if (level > top)
            return detail::top_level_message;
        std::size_t bytes = 0;
        if (!node_record_bytes(base_list_bytes_, list_bytes_, level, bytes) ||
            !detail::checked_add(total, bytes, total))
            return detail::nodes_read_message;
    }
    if (level_of(entry) != top)
        return detail::top_level_message;
    record_bytes = total;
    return nullptr;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename level_of_at>
char const* index_gt<dynamic_allocator_at, tape_allocator_at>::check_record_(node_t node, level_t level,
                                                                           std::size_t count,
                                                                           level_of_at&& level_of) const noexcept {
    if (node.level() != level)
        return detail::record_level_message;
    for (level_t list_level = 0; list_level <= level; ++list_level) {
        neighbours_ref_t const list = neighbours(node, list_level);
        std::uint32_t const size = list.size();
        if (size > list_capacity_(list_level))
            return detail::neighbour_count_message;
        // A neighbour on a level must have a list there: insertion writes
        // reverse links into it.
        for (std::uint32_t i = 0; i != size; ++i) {
            std::uint32_t const neighbour = list[i];
            if (neighbour >= count || level_of(neighbour) < list_level)
                return detail::neighbour_slot_message;
        }
    }
    return nullptr;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
void index_gt<dynamic_allocator_at, tape_allocator_at>::publish_loaded_(std::size_t count,
                                                                      detail::graph_header_t const& header) noexcept {
    node_count_.store(count);
    std::lock_guard<std::mutex> lock(level_mutex_);
    publish_entry_point_(static_cast<level_t>(static_cast<std::uint16_t>(header.top_level)),
                         static_cast<std::uint32_t>(header.entry_slot));
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
template <typename input_at>
serialization_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::load_from_stream(input_at&& input,
                                                                                         std::size_t stream_bytes)
    noexcept {
    serialization_result_t result;
    index_limits_t const remembered = limits_;
    reset();

    std::byte header_bytes[graph_header_bytes];
    if (stream_bytes < graph_header_bytes || !input(header_bytes, graph_header_bytes)) {
        result.error = detail::graph_header_read_message;
        return result;
    }
    std::size_t remaining = stream_bytes - graph_header_bytes;
    detail::graph_header_t header;
    header.decode(header_bytes);
    if (header.node_count == 0)
        return result;
    std::size_t const count = static_cast<std::size_t>(header.node_count);

    // The levels are checked against what is left before they are allocated:
    // a stream that cannot hold them would fail to deliver them anyway.
    if (count > remaining / graph_level_bytes) {
        result.error = detail::levels_read_message;
        return result;
    }
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        result.error = detail::too_many_nodes_message;
        return result;
    }
    owned_array_gt<level_t, dynamic_allocator_at> levels;
    if (!levels.allocate(count)) {
        result.error = detail::stream_out_of_memory_message;
        return result;
    }
    if (!input(levels.data(), count * graph_level_bytes)) {
        result.error = detail::levels_read_message;
        return result;
    }
    remaining -= count * graph_level_bytes;
    for (level_t& level : levels)
        level = detail::load_little_endian<level_t>(reinterpret_cast<std::byte const*>(&level));

    if (error_t error = configure_({static_cast<std::size_t>(header.connectivity),
                                    static_cast<std::size_t>(header.base_connectivity)})) {
        result.error = error.release();
        return result;
    }
    auto const level_of = [&](std::size_t slot) noexcept { return levels[slot]; };
    std::size_t record_bytes = 0;
    if (char const* message = check_levels_(header, level_of, record_bytes)) {
        result.error = message;
        return result;
    }
    // Records that the stream cannot hold would fail to arrive; refusing them
    // first keeps the node table and contexts from being sized by a lie.
    if (record_bytes > remaining) {
        result.error = detail::nodes_read_message;
        return result;
    }
    if (!try_reserve({count, (std::max)(remembered.threads_add, std::size_t(1)),
                      (std::max)(remembered.threads_search, std::size_t(1))})) {
        result.error = detail::stream_out_of_memory_message;
        return result;
    }

    for (std::size_t slot = 0; slot != count; ++slot) {
        level_t const level = levels[slot];
        std::size_t const bytes = node_bytes(level);
        std::byte* record = node_arena_.allocate(bytes);
        char const* message = nullptr;
        if (!record)
            message = detail::stream_out_of_memory_message;
        else if (!input(record, bytes))
            message = detail::nodes_read_message;
        else
            message = check_record_(node_t(record), level, count, level_of);
        if (message) {
            for (std::size_t stored = 0; stored != slot; ++stored)
                node_pointers_[stored] = nullptr;
            node_arena_.reset();
            result.error = message;
            return result;
        }
        node_pointers_[slot] = record;
    }
    publish_loaded_(count, header);
    anchor_lists_();
    return result;
}

template <typename dynamic_allocator_at, typename tape_allocator_at>
serialization_result_t index_gt<dynamic_allocator_at, tape_allocator_at>::view(memory_mapped_file_t file,
                                                                             std::size_t offset) noexcept {
    serialization_result_t result;
    index_limits_t const remembered = limits_;
    reset();

    std::byte* const bytes = file.data();
    std::size_t const length = file.size();
    if (offset > length || length - offset < graph_header_bytes) {
        result.error = detail::lacks_header_message;
        return result;
    }
    detail::graph_header_t header;
    header.decode(bytes + offset);
    // An empty graph needs none of the bytes: the mapping goes at once, and
    // the graph is an ordinary, mutable empty one.
    if (header.node_count == 0)
        return result;
    std::size_t const count = static_cast<std::size_t>(header.node_count);

    if (error_t error = configure_({static_cast<std::size_t>(header.connectivity),
                                    static_cast<std::size_t>(header.base_connectivity)})) {
        result.error = error.release();
        return result;
    }
    std::size_t const levels_start = offset + graph_header_bytes;
    std::size_t remaining = length - levels_start;
    if (count > remaining / graph_level_bytes) {
        result.error = detail::nodes_fit_message;
        return result;
    }
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        result.error = detail::too_many_nodes_message;
        return result;
    }
    remaining -= count * graph_level_bytes;
    auto const level_of = [&](std::size_t slot) noexcept {
        return detail::load_little_endian<level_t>(bytes + levels_start + slot * graph_level_bytes);
    };
    std::size_t record_bytes = 0;
    if (char const* message = check_levels_(header, level_of, record_bytes)) {
        // A size that does not fit is a record that does not fit.
        result.error = message == detail::nodes_read_message ? detail::nodes_fit_message : message;
        return result;
    }
    if (record_bytes > remaining) {
        result.error = detail::nodes_fit_message;
        return result;
    }
    if (!try_reserve({count, (std::max)(remembered.threads_add, std::size_t(1)),
                      (std::max)(remembered.threads_search, std::size_t(1))})) {
        result.error = detail::stream_out_of_memory_message;
        return result;
    }

    std::byte* record = bytes + levels_start + count * graph_level_bytes;
    for (std::size_t slot = 0; slot != count; ++slot) {
        level_t const level = level_of(slot);
        if (char const* message = check_record_(node_t(record), level, count, level_of)) {
            for (std::size_t stored = 0; stored != slot; ++stored)
                node_pointers_[stored] = nullptr;
            result.error = message;
            return result;
        }
        node_pointers_[slot] = record;
        record += node_bytes(level);
    }
    publish_loaded_(count, header);
    // Nothing links into a view: its counts would only take memory.
    anchors_.release();
    mapped_file_ = std::move(file);
    return result;
}

} // namespace ostra::quorvex
