/*
 * Creates and frees index handles, reads their properties and changes their settings. A handle
 * leads through index_of to a flat_index_t, whose gate orders the calls: simple getters enter as
 * readers, and setters enter as exclusive calls. Creation either makes a bare index from null
 * options or builds a metric and a configuration, then reserves thread contexts. Thread counts are
 * changed through a reservation, and the two setters for a caller's metric share one helper.
 */
#include <new>

#include "engine/memory/platform/hardware_threads.hpp"
#include "flat_interface/error_reporting.hpp"
#include "flat_interface/flat_dispatch.hpp"
#include "flat_interface/quorvex.h"

using namespace ostra::quorvex;
using flat::flat_index_t;
using flat::index_of;

namespace {

constexpr char const failed_allocation_message[] = "Failed to allocate memory for the index!";

/// A reservation with one thread count changed and the capacity kept. The
/// capacity asked for is 0, which the key table's rule turns into its current
/// size: asking for the current capacity itself would grow the table, since
/// it keeps a third of its positions empty.
void change_threads_(quorvex_index_t handle, std::size_t threads_add, std::size_t threads_search,
                     quorvex_error_t* error) {
    // No gate is entered here. Both callers already hold an exclusive call, which covers their
    // reading of the current limits as well as this reservation.
    flat_index_t& index = *index_of(handle);
    index_limits_t const wanted{0, threads_add, threads_search};
    if (!index.try_reserve(wanted))
        flat::report(error, out_of_memory_message);
}

/// Installs the caller's metric that `make(dense)` wraps, as an exclusive
/// call; a missing function is refused before the index is touched.
template <typename make_at>
void change_to_caller_metric_(quorvex_index_t index, bool given, quorvex_error_t* error, make_at&& make) {
    if (flat::refuses_null(index, error))
        return;
    // Whether a function was given is passed separately, because here the function itself is
    // hidden inside `make`.
    if (!given) {
        flat::report(error, flat::unknown_metric_message);
        return;
    }
    flat_index_t& dense = *index_of(index);
    flat::exclusive_call_t const call(dense.gate);
    // `make` runs inside the exclusive call because it reads the dimensions and scalar kind from
    // the index, and these must still hold when the metric is installed.
    dense.change_metric(make(dense));
}

} // namespace

extern "C" {

QUORVEX_EXPORT quorvex_index_t quorvex_init(quorvex_init_options_t const* options, quorvex_error_t* error) {
    // Null options give a default-constructed index, without a metric chosen here and without the
    // reservation made further down. The non-throwing form of new turns a failed allocation into a
    // null that can be reported, instead of an exception leaving a C function.
    if (!options) {
        flat_index_t* shell = new (std::nothrow) flat_index_t();
        if (!shell)
            flat::report(error, failed_allocation_message);
        return shell;
    }

    metric_kind_t const metric_kind = flat::metric_kind_to_internal(options->metric_kind);
    scalar_kind_t const scalar_kind = flat::scalar_kind_to_internal(options->scalar_kind);
    index_dense_config_t config;
    config.connectivity = options->connectivity;
    config.expansion_add = options->expansion_add;
    config.expansion_search = options->expansion_search;
    config.multi = options->multi;

    metric_punned_t metric;
    // A function from the caller takes precedence over the built-in metrics. The kind and scalar
    // kind are still passed along with it.
    if (options->metric) {
        metric = metric_punned_t::from_caller(options->dimensions, metric_kind, scalar_kind, options->metric);
    } else {
        metric = metric_punned_t::builtin(options->dimensions, metric_kind, scalar_kind);
        // A known kind that has no usable built-in for this scalar kind and dimension count is
        // refused. The unknown kind passes this test with its unusable metric and goes on to
        // make(), whose error decides the outcome.
        if (!metric.usable() && metric_kind != metric_kind_t::unknown_k) {
            flat::report(error, flat::unknown_metric_message);
            return nullptr;
        }
    }

    flat_index_t::state_result_t made = flat_index_t::make(metric, config);
    // The error is examined before made.index is moved from, so a failed construction never
    // reaches the heap allocation.
    if (flat::report(error, made.error))
        return nullptr;
    flat_index_t* index = new (std::nothrow) flat_index_t(std::move(made.index));
    if (!index) {
        flat::report(error, failed_allocation_message);
        return nullptr;
    }
    std::size_t const threads = hardware_threads();
    // Both thread limits are set to the hardware count, with 0 as the capacity asked for. A
    // failure is reported but the handle is still returned, so the caller owns it and has to free
    // it even when the error is set.
    if (!index->try_reserve({0, threads, threads}))
        flat::report(error, "Out of memory when preparing contexts!");
    return index;
}

// This enters no gate, so the caller must make sure that all other calls on the handle have ended.
QUORVEX_EXPORT void quorvex_free(quorvex_index_t index, quorvex_error_t*) { delete index_of(index); }

// A null handle gives 0, which an empty index can give too, so only the error slot tells the two
// apart. The numeric getters below follow the same convention.
QUORVEX_EXPORT size_t quorvex_size(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    // The call object is a named local so that it lives until the return value has been computed;
    // an unnamed temporary would end at once.
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->size();
}

QUORVEX_EXPORT size_t quorvex_removed_count(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->removed_count();
}

QUORVEX_EXPORT size_t quorvex_capacity(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->capacity();
}

QUORVEX_EXPORT size_t quorvex_dimensions(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->dimensions();
}

QUORVEX_EXPORT size_t quorvex_connectivity(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->config().connectivity;
}

QUORVEX_EXPORT size_t quorvex_expansion_add(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->config().expansion_add;
}

QUORVEX_EXPORT size_t quorvex_expansion_search(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->config().expansion_search;
}

// The expansions are read by every running addition or search, so changing
// one waits for them like the other setters.
QUORVEX_EXPORT void quorvex_change_expansion_add(quorvex_index_t index, size_t expansion, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    index_of(index)->change_expansion_add(expansion);
}

QUORVEX_EXPORT void quorvex_change_expansion_search(quorvex_index_t index, size_t expansion, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    index_of(index)->change_expansion_search(expansion);
}

// A count of 0 is not replaced by the hardware count here, as it is in the searches, but goes to
// the reservation as given.
QUORVEX_EXPORT void quorvex_change_threads_add(quorvex_index_t index, size_t threads, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    // A reservation sets both limits together, so the search limit is read back and passed again.
    // With limits of 8 and 4, changing the first to 16 asks for 16 and 4. Reading it inside the
    // exclusive call keeps a concurrent change of the other limit from being lost.
    change_threads_(index, threads, index_of(index)->limits().threads_search, error);
}

QUORVEX_EXPORT void quorvex_change_threads_search(quorvex_index_t index, size_t threads, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat::exclusive_call_t const call(index_of(index)->gate);
    // This mirrors the setter above: the addition limit is carried over and the search limit
    // replaced.
    change_threads_(index, index_of(index)->limits().threads_add, threads, error);
}

QUORVEX_EXPORT size_t quorvex_memory_usage(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::snapshot_call_t const call(index_of(index)->gate);
    return index_of(index)->memory_usage();
}

QUORVEX_EXPORT char const* quorvex_hardware_acceleration(quorvex_index_t index, quorvex_error_t* error) {
    // A text rather than null, so that a caller printing it does not crash.
    if (flat::refuses_null(index, error))
        return "uninitialized";
    flat::reader_call_t const call(index_of(index)->gate);
    return index_of(index)->metric().isa_name();
}

// The number is the engine's own value for the kind, not a quorvex_metric_kind_t. A null handle
// gives 0 along with the error.
QUORVEX_EXPORT unsigned quorvex_metric_code(quorvex_index_t index, quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return 0;
    flat::reader_call_t const call(index_of(index)->gate);
    return static_cast<unsigned>(index_of(index)->metric().metric_kind());
}

QUORVEX_EXPORT void quorvex_change_metric_kind(quorvex_index_t index, quorvex_metric_kind_t metric_kind,
                                               quorvex_error_t* error) {
    if (flat::refuses_null(index, error))
        return;
    flat_index_t& dense = *index_of(index);
    flat::exclusive_call_t const call(dense.gate);
    // The new metric takes its dimensions and scalar kind from the index, so only the way of
    // comparing changes and not the layout of the vectors. It is built inside the exclusive call
    // for that reason.
    metric_punned_t const metric = metric_punned_t::builtin(
        dense.dimensions(), flat::metric_kind_to_internal(metric_kind), dense.scalar_kind());
    // An unusable combination returns before change_metric, which leaves the present metric in
    // place.
    if (!metric.usable()) {
        flat::report(error, flat::unknown_metric_message);
        return;
    }
    dense.change_metric(metric);
}

QUORVEX_EXPORT void quorvex_change_metric(quorvex_index_t index, quorvex_metric_t metric, void* state,
                                          quorvex_metric_kind_t metric_kind, quorvex_error_t* error) {
    // Capturing by reference is enough, since the helper runs the lambda before it returns.
    change_to_caller_metric_(index, metric != nullptr, error, [&](flat_index_t const& dense) {
        return metric_punned_t::from_caller(dense.dimensions(), flat::metric_kind_to_internal(metric_kind),
                                            dense.scalar_kind(), metric, state);
    });
}

QUORVEX_EXPORT void quorvex_change_metric_with_state(quorvex_index_t index, quorvex_metric_with_state_t metric,
                                                     void* state, quorvex_metric_kind_t metric_kind,
                                                     quorvex_error_t* error) {
    // This differs from quorvex_change_metric in the callback's type and the factory that wraps
    // it; the checks and the gate are the same.
    change_to_caller_metric_(index, metric != nullptr, error, [&](flat_index_t const& dense) {
        return metric_punned_t::from_caller_with_state(dense.dimensions(), flat::metric_kind_to_internal(metric_kind),
                                                       dense.scalar_kind(), metric, state);
    });
}

QUORVEX_EXPORT void quorvex_describe(quorvex_index_t index, quorvex_description_t* description,
                                     quorvex_error_t* error) {
    if (flat::refuses_null(index, error) || flat::refuses_null(description, error))
        return;
    flat_index_t const& dense = *index_of(index);
    // One reader call spans all the fields, so they describe the same moment: a metric change
    // cannot fall between reading the kind and the dimensions.
    flat::reader_call_t const call(index_of(index)->gate);
    metric_punned_t const& metric = dense.metric();
    description->scalar_kind = flat::scalar_kind_to_flat(metric.scalar_kind());
    // The kind is given twice, once mapped to the flat enumeration and once as the engine's raw
    // number, the same one that quorvex_metric_code returns.
    description->metric_kind = flat::metric_kind_to_flat(metric.metric_kind());
    description->metric_code = static_cast<unsigned>(metric.metric_kind());
    description->dimensions = metric.dimensions();
    description->multi = dense.config().multi;
    // The flag needs both a graph and a metric. The graph is tested first, so has_metric() is not
    // asked when there is none.
    description->has_metric = dense.graph() != nullptr && dense.has_metric();
}

} // extern "C"
