#include "engine/dense/index_dense.hpp"

// The choice of traversal and the upkeep of the codes a walk on codes needs:
// training when it is switched on, after loads and views, and as batches
// grow the index.

namespace ostra::quorvex {

error_t index_dense_t::change_traversal(traversal_t traversal) noexcept {
    if (traversal == traversal_t::exact_k) {
        bool const was_active = walk_.active();
        walk_.deactivate();
        if (was_active && !prepare_build_codes_())
            build_codes_.release();
        return {};
    }
    if (!has_metric())
        return error_t(detail::no_metric_message);
    if (char const* refusal = code_walk_t::refusal(vector_metric_))
        return error_t(refusal);
    // Built beside the codes in use, which a failure leaves as they were.
    code_walk_t walk;
    walk.change_rerank_depth(walk_.rerank_depth());
    std::size_t const threads = graph_ ? graph_->contexts_count() : 0;
    if (!walk.activate(vector_metric_, scalar_casts_.to_f32) || !walk.reserve(vectors_.slot_count(), threads))
        return error_t(out_of_memory_message);
    std::size_t const slots = graph_ ? graph_->size() : 0;
    if (slots != 0 && !walk.train(vectors_, slots, [&](slot_t slot) noexcept {
            return graph_->node_at(slot).key() != removed_key_;
        }))
        return error_t(out_of_memory_message);
    walk_ = std::move(walk);
    // Additions walk on these codes now.
    build_codes_.release();
    return {};
}

void index_dense_t::adapt_walk_() noexcept {
    if (!walk_.active())
        return;
    std::size_t const depth = walk_.rerank_depth();
    if (error_t refused = change_traversal(traversal_t::sq8_k)) {
        refused.dismiss();
        walk_.deactivate();
    }
    walk_.change_rerank_depth(depth);
}

void index_dense_t::extend_walk_(std::size_t first, std::size_t count) noexcept {
    if (!walk_.active())
        return;
    std::size_t const trained = walk_.trained_count();
    std::size_t const live = size();
    if (trained == 0 || live / 2 >= trained) {
        walk_.train(vectors_, graph_->size(),
                    [&](slot_t slot) noexcept { return graph_->node_at(slot).key() != removed_key_; });
        return;
    }
    walk_.encode_all(vectors_, first, first + count);
}

bool index_dense_t::prepare_build_codes_() noexcept {
    if (walk_.active() || !has_metric()) {
        build_codes_.release();
        return true;
    }
    std::size_t const threads = graph_ ? graph_->contexts_count() : 0;
    return build_codes_.prepare(vector_metric_, scalar_casts_.to_f32) &&
           build_codes_.reserve(vectors_.slot_count(), threads);
}

bool index_dense_t::change_build_codes(bool enabled) noexcept {
    build_codes_.change_enabled(enabled);
    if (!enabled || build_codes_.active())
        return true;
    if (prepare_build_codes_())
        return true;
    build_codes_.release();
    return false;
}

} // namespace ostra::quorvex
