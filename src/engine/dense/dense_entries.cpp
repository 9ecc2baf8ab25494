#include <cstring>
#include <mutex>

#include "engine/dense/index_dense.hpp"

// The dense side of every operation on entries: add with the graph
// insertion, get, contains, count, remove and rename.

namespace ostra::quorvex {

std::byte const* index_dense_t::convert_in_(void const* vector, cast_routine_t cast,
                                            std::size_t thread) const noexcept {
    std::byte* slice = scratch_of_(thread);
    if (cast(vector, dimensions(), slice))
        return slice;
    return static_cast<std::byte const*>(vector);
}

add_result_t index_dense_t::add_(key_t key, void const* vector, cast_routine_t cast, std::size_t thread) noexcept {
    add_result_t result;
    if (!graph_) {
        result.error = detail::no_graph_message;
        return result;
    }
    if (!has_metric()) {
        result.error = detail::no_metric_message;
        return result;
    }
    // Stored, it would be counted but never found, and a save would drop it.
    if (key == removed_key_) {
        result.error = detail::reserved_key_message;
        return result;
    }
    bool const unique_keys = !dense_config_.multi && dense_config_.key_lookups_enabled;
    if (unique_keys && keys_.contains(key)) {
        result.error = detail::duplicate_key_message;
        return result;
    }
    if (graph_->is_immutable()) {
        result.error = immutable_add_message;
        return result;
    }
    // A caller's metric over a kind without storage has nothing to convert with.
    if (!cast) {
        result.error = unknown_scalar_message;
        return result;
    }

    thread_id_loan_t const loan(thread_ids_, thread);
    if (loan.refused(result.error))
        return result;
    thread = loan.id();
    slot_t free_slot = 0;
    bool const reuses = keys_.take_free(free_slot);
    // Every refusal that needs no vector comes before the vector is read: a
    // caller may pass a short buffer to an index that cannot take it. The
    // graph checks the capacity again under its own lock.
    if (!reuses && graph_->size() >= graph_->capacity()) {
        result.error = reserve_capacity_message;
        return result;
    }
    std::byte const* const stored = convert_in_(vector, cast, thread);

    // Under the exact traversal, additions walk on codes of their own once
    // enough vectors are stored to train them.
    bool const own_codes = !walk_.active() && build_codes_.active();
    if (own_codes)
        build_codes_.train_when_due(vectors_, [&]() noexcept { return graph_->size(); }, thread);

    // The vector's block is taken before the graph runs, so that a node is
    // never linked without a vector. A reused slot gets a fresh block too:
    // searches may still be reading the old one.
    std::size_t const bytes = bytes_per_vector();
    std::byte* block = vectors_.allocate_block();
    std::byte* codes = walk_.active() ? walk_.allocate_block() : nullptr;
    if ((bytes && !block) || (walk_.active() && !codes)) {
        if (reuses)
            keys_.give_free(free_slot);
        result.error = out_of_memory_message;
        return result;
    }
    // Without memory for its codes an addition walks exactly.
    std::byte* const own_block = own_codes && build_codes_.ready() ? build_codes_.allocate_block() : nullptr;

    // With trained codes, the candidates of the new links are searched on
    // them: the new vector's codes are made first, to walk with.
    bool const walks_on_codes = walk_.walks();
    if (walks_on_codes)
        walk_.encode(stored, codes, thread);
    if (own_block)
        build_codes_.encode(stored, own_block, thread);

    char const* refusal = nullptr;
    bool marked_linking = false;
    auto on_success = [&](std::uint32_t slot) noexcept {
        if (bytes)
            std::memcpy(block, stored, bytes);
        if (block)
            fill_block_extras_(block);
        if (codes) {
            if (!walks_on_codes)
                walk_.encode(stored, codes, thread);
            walk_.publish(slot, codes);
        }
        vectors_.publish(slot, block);
        if (own_block)
            build_codes_.publish(slot, own_block);
        else if (own_codes)
            build_codes_.code_late(slot, stored, thread);
        auto const write_key = [&](slot_t written, bool refused) noexcept {
            // A refused slot is freed only once the graph has finished linking it.
            set_node_key_(written, refused ? removed_key_ : key);
        };
        if (!dense_config_.key_lookups_enabled) {
            write_key(slot, false);
            return;
        }
        // A new node is recorded before it is linked; a relinked one after.
        refusal = keys_.record(key, slot, unique_keys, !reuses, thread, marked_linking, write_key);
    };

    metric_proxy_t const metric = metric_proxy(stored);
    // A relinked node keeps the removed key until its entry is recorded, so
    // no search reports the new key before the key table knows it.
    std::size_t const expansion = dense_config_.expansion_add;
    auto const link = [&](auto... walk) noexcept {
        return reuses ? graph_->relink(free_slot, removed_key_, stored, metric, expansion, thread, on_success, walk...)
                      : graph_->add(key, stored, metric, expansion, thread, on_success, walk...);
    };
    if (walks_on_codes || own_block) {
        code_proxy_t const proxy = walks_on_codes ? walk_.proxy() : build_codes_.proxy();
        result = link(candidate_walk_gt<code_proxy_t>{walks_on_codes ? codes : own_block, &proxy});
    } else {
        result = link();
    }
    if (result.error && reuses)
        keys_.give_free(free_slot);
    if (marked_linking)
        keys_.end_linking(thread);
    if (!result.error && refusal) {
        keys_.give_free(result.slot);
        result.error = refusal;
        result.new_size = 0;
    }
    return result;
}

std::size_t index_dense_t::get_(key_t key, void* output, scalar_kind_t kind, cast_routine_t cast,
                                std::size_t max_count) const noexcept {
    if (!graph_ || !has_metric() || !dense_config_.key_lookups_enabled || !cast)
        return 0;
    std::size_t const dims = dimensions();
    std::size_t const output_bytes = quorvex::bytes_per_vector(dims, kind);
    // Copied under the key index's shared lock: once it is released, a
    // removal and an addition could give the slot to another key.
    return keys_.visit_slots(key, dense_config_.multi, max_count, [&](slot_t slot, std::size_t index) noexcept {
        std::byte* target = static_cast<std::byte*>(output) + index * output_bytes;
        std::byte const* source = vectors_.vector_at(slot);
        if (!cast(source, dims, target))
            std::memcpy(target, source, bytes_per_vector());
    });
}

bool index_dense_t::contains(key_t key) const noexcept {
    return dense_config_.key_lookups_enabled && keys_.contains(key);
}

std::size_t index_dense_t::count(key_t key) const noexcept {
    return dense_config_.key_lookups_enabled ? keys_.count(key) : 0;
}

change_result_t index_dense_t::remove(key_t key) noexcept {
    change_result_t result;
    if (!graph_ || !dense_config_.key_lookups_enabled)
        return result;
    if (graph_->is_immutable()) {
        result.error = "Can't remove from an immutable index";
        return result;
    }
    return keys_.remove(key, [&](slot_t slot) noexcept { set_node_key_(slot, removed_key_); });
}

change_result_t index_dense_t::rename(key_t from, key_t to) noexcept {
    change_result_t result;
    if (!graph_ || !dense_config_.key_lookups_enabled)
        return result;
    if (graph_->is_immutable()) {
        result.error = "Can't rename in an immutable index";
        return result;
    }
    if (to == removed_key_) {
        result.error = detail::reserved_key_message;
        return result;
    }
    return keys_.rename(from, to, dense_config_.multi,
                        [&](slot_t slot, key_t key) noexcept { set_node_key_(slot, key); });
}

change_result_t index_dense_t::remove_batch(key_t const* keys, std::size_t count) noexcept {
    change_result_t result;
    if (!graph_ || !dense_config_.key_lookups_enabled || count == 0)
        return result;
    if (graph_->is_immutable()) {
        result.error = "Can't remove from an immutable index";
        return result;
    }
    return keys_.remove_batch(keys, count, [&](slot_t slot) noexcept { set_node_key_(slot, removed_key_); });
}

change_result_t index_dense_t::rename_batch(key_t const* from, key_t const* to, std::size_t count,
                                            std::size_t& refused) noexcept {
    change_result_t result;
    if (!graph_ || !dense_config_.key_lookups_enabled || count == 0)
        return result;
    if (graph_->is_immutable()) {
        result.error = "Can't rename in an immutable index";
        return result;
    }
    for (std::size_t i = 0; i != count; ++i)
        if (to[i] == removed_key_) {
            refused = i;
            result.error = detail::reserved_key_message;
            return result;
        }
    return keys_.rename_batch(from, to, count, dense_config_.multi, refused,
                              [&](slot_t slot, key_t key) noexcept { set_node_key_(slot, key); });
}

key_listing_result_t index_dense_t::keys(key_t* output, std::size_t capacity) const noexcept {
    if (!dense_config_.key_lookups_enabled)
        return {};
    return keys_.list(output, capacity, dense_config_.multi);
}

} // namespace ostra::quorvex
