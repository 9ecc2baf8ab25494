/*
 * Wraps the quorvex C interface as benchmark adapters, one class whose variants differ by flags
 * fixed at construction. A build frees the former index, sets up and reserves a new one, then
 * fills it in one batch or row by row over several threads; searches and settings then act on that
 * index until it is released. Error strings the interface reports become exceptions through one
 * helper. Where persistence is compiled in, a built index is also saved, loaded and viewed through
 * a file, and the copies' answers are compared with its own.
 */
#include "quorvex_adapter.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex.h"

namespace ostra::quorvex::bench {
namespace {

// A null error means success, so a check that returns also guarantees the variable is null again
// for the next call that is handed it.
void check(quorvex_error_t error, char const* what) {
    if (error)
        throw std::runtime_error(std::string("quorvex: ") + what + ": " + error);
}

// Owns one index handle, null before the first build and after a release. The setters and search
// pass the handle on unchecked, so they need a build first.
class quorvex_adapter_t final : public adapter_t {
  public:
    /// Single additions, or one batch; `codes` walks the batch-built index
    /// on codes, or has single additions search their candidates on codes
    /// kept for the build only; `build_codes` off has single additions
    /// walk exactly.
    quorvex_adapter_t(metric_t metric, std::size_t dimensions, bool batch, bool codes = false,
                      bool build_codes = true)
        : metric_(metric == metric_t::l2sq ? quorvex_metric_l2sq_k : quorvex_metric_cos_k), dimensions_(dimensions),
          batch_(batch), codes_(codes), build_codes_(build_codes) {}
    ~quorvex_adapter_t() override { release(); }

    char const* library() const noexcept override {
        // The code flag is looked at before the others: with codes, batch gives "quorvex sq8" and
        // single additions "quorvex sq8-built". The names end up as the library column of the
        // records, so each variant needs its own.
        if (codes_)
            return batch_ ? "quorvex sq8" : "quorvex sq8-built";
        if (!build_codes_)
            return "quorvex exact-walk";
        return batch_ ? "quorvex batch" : "quorvex";
    }
    bool wants_unit_vectors() const noexcept override { return false; }

    void build(matrix_t const& base, std::size_t threads) override {
        // Freeing first lets one adapter be built again and again without leaking an index or
        // holding two at once.
        release();
        quorvex_init_options_t options{};
        options.metric_kind = metric_;
        options.scalar_kind = quorvex_scalar_f32_k;
        options.dimensions = dimensions_;
        // The base level takes twice this, as in the other libraries.
        options.connectivity = connectivity;
        options.expansion_add = expansion_add;
        quorvex_error_t error = nullptr;
        index_ = quorvex_init(&options, &error);
        check(error, "init");
        quorvex_reserve(index_, base.count, &error);
        check(error, "reserve");
        // Reserving lends a thread id to every hardware thread; the build keeps
        // as many as it uses, and searches run on one.
        quorvex_change_threads_add(index_, threads, &error);
        check(error, "threads_add");
        quorvex_change_threads_search(index_, 1, &error);
        check(error, "threads_search");
        if (!build_codes_) {
            quorvex_change_build_codes(index_, false, &error);
            check(error, "change_build_codes");
        }

        quorvex_index_t const index = index_;
        if (batch_) {
            // Keys are the row numbers, the same ones the single additions use below, so answers
            // from both ways of building can be scored against one truth.
            std::vector<quorvex_key_t> keys(base.count);
            for (std::size_t i = 0; i != base.count; ++i)
                keys[i] = i;
            // The whole matrix is passed as one block from row 0, with the step between rows in
            // bytes: 784 dimensions of 4-byte floats make 3136.
            quorvex_add_batch(index, keys.data(), base.row(0), base.count, base.dimensions * sizeof(float),
                              quorvex_scalar_f32_k, threads, &error);
            check(error, "add_batch");
            if (codes_) {
                // Part of the build's time: the codes are trained and made here.
                quorvex_change_traversal(index, "sq8", &error);
                check(error, "change_traversal");
            }
            return;
        }
        // The tasks may run on plain threads, where an escaping exception would end the process.
        // They store the error here instead, and it is thrown on the calling thread once
        // parallel_for has joined its workers. If several rows fail, the last one stored is
        // reported.
        std::atomic<char const*> failure{nullptr};
        // Adds the rows from first up to, not including, end under their own row numbers; an empty
        // range adds nothing.
        auto const add_rows = [&](std::size_t first, std::size_t end) {
            parallel_for(end - first, threads, [&](std::size_t i) {
                quorvex_error_t add_error = nullptr;
                quorvex_add(index, first + i, base.row(first + i), quorvex_scalar_f32_k, &add_error);
                if (add_error)
                    failure.store(add_error);
            });
            check(failure.load(), "add");
        };
        if (!codes_) {
            add_rows(0, base.count);
            return;
        }
        // Part of the build's time: codes trained on the first rows, the
        // rest added on them, and the codes dropped at the end, so that the
        // index is searched exactly as the plain one is.
        std::size_t const trained = std::min(base.count, std::max<std::size_t>(1000, base.count / 100));
        // One percent of the rows, at least 1000, at most all: 500000 rows give 5000, 60000 give
        // 1000, and 400 give 400, which leaves the second add_rows call empty.
        add_rows(0, trained);
        quorvex_change_traversal(index, "sq8", &error);
        check(error, "change_traversal");
        add_rows(trained, base.count);
        quorvex_change_traversal(index, "exact", &error);
        check(error, "change_traversal");
    }

    void release() override {
        // Makes a second release harmless. The free below gets no error slot and is not checked,
        // because the destructor also comes through here and must not throw.
        if (!index_)
            return;
        quorvex_free(index_, nullptr);
        index_ = nullptr;
    }

    void set_expansion(std::size_t expansion) override {
        quorvex_error_t error = nullptr;
        quorvex_change_expansion_search(index_, expansion, &error);
        check(error, "expansion_search");
    }

    void search(float const* query, std::size_t k, std::uint64_t* keys) override {
        // The interface writes distances too, which the caller does not want. The buffer is kept
        // between calls so that repeated searches with the same k do not allocate inside the timed
        // loop; sharing it means one search at a time per adapter.
        distances_.resize(k);
        quorvex_error_t error = nullptr;
        quorvex_search(index_, query, quorvex_scalar_f32_k, k, keys, distances_.data(), &error);
        check(error, "search");
    }

    /// Candidates an sq8 walk ranks by exact distance; 0 for the expansion.
    void set_rerank_depth(std::size_t depth) {
        quorvex_error_t error = nullptr;
        quorvex_change_rerank_depth(index_, depth, &error);
        check(error, "rerank_depth");
    }

    std::size_t reported_memory() const override {
        // The build records leave the memory figure out when this is 0.
        return index_ ? quorvex_memory_usage(index_, nullptr) : 0;
    }

    quorvex_index_t handle() const noexcept { return index_; }

  private:
    quorvex_metric_kind_t metric_;
    std::size_t dimensions_;
    bool batch_;
    bool codes_;
    bool build_codes_;
    quorvex_index_t index_ = nullptr;
    std::vector<quorvex_distance_t> distances_;
};

#if defined(QUORVEX_HAS_PERSISTENCE)

/// The keys of the first few queries' top ten, to compare two copies of an index.
std::vector<quorvex_key_t> sample_answers(quorvex_index_t index, matrix_t const& queries) {
    constexpr std::size_t k = 10;
    // At most 200 queries with ten keys each, so 2000 keys, laid out query after query.
    std::size_t const count = std::min<std::size_t>(queries.count, 200);
    std::vector<quorvex_key_t> keys(count * k);
    std::vector<quorvex_distance_t> distances(k);
    for (std::size_t q = 0; q != count; ++q) {
        quorvex_error_t error = nullptr;
        quorvex_search(index, queries.row(q), quorvex_scalar_f32_k, k, keys.data() + q * k, distances.data(), &error);
        check(error, "search");
    }
    return keys;
}

/// Opens an empty handle, fills it by `fill` (load or view) and times that.
template <typename fill_at>
double timed_fill(fill_at fill, quorvex_index_t original, std::string const& path, matrix_t const& queries,
                  std::vector<quorvex_key_t> const& expected, bool& matches, char const* what) {
    quorvex_error_t error = nullptr;
    // Created before the clock starts, so the time covers the load or view call alone.
    quorvex_index_t shell = quorvex_init(nullptr, &error);
    check(error, "init");
    stopwatch_t const watch;
    fill(shell, path.c_str(), &error);
    double const seconds = watch.seconds();
    if (!error)
        // Search breadth is a setting of the session, not necessarily of the file.
        quorvex_change_expansion_search(shell, quorvex_expansion_search(original, nullptr), &error);
    // Nothing owns the shell but this function, so it is freed before check throws.
    if (error) {
        quorvex_free(shell, nullptr);
        check(error, what);
    }
    // Equal means the same keys in the same order for all sampled queries.
    matches = sample_answers(shell, queries) == expected;
    quorvex_free(shell, nullptr);
    return seconds;
}

#endif

} // namespace

std::unique_ptr<adapter_t> make_quorvex_adapter(metric_t metric, std::size_t dimensions) {
    return std::make_unique<quorvex_adapter_t>(metric, dimensions, false);
}

std::unique_ptr<adapter_t> make_quorvex_exact_walk_adapter(metric_t metric, std::size_t dimensions) {
    return std::make_unique<quorvex_adapter_t>(metric, dimensions, false, false, false);
}

std::unique_ptr<adapter_t> make_quorvex_batch_adapter(metric_t metric, std::size_t dimensions) {
    return std::make_unique<quorvex_adapter_t>(metric, dimensions, true);
}

std::unique_ptr<adapter_t> make_quorvex_sq8_adapter(metric_t metric, std::size_t dimensions) {
    return std::make_unique<quorvex_adapter_t>(metric, dimensions, true, true);
}

std::unique_ptr<adapter_t> make_quorvex_sq8_built_adapter(metric_t metric, std::size_t dimensions) {
    return std::make_unique<quorvex_adapter_t>(metric, dimensions, false, true);
}

void set_rerank_depth(adapter_t& adapter, std::size_t depth) {
    // The cast throws std::bad_cast when the adapter is not one of this class.
    dynamic_cast<quorvex_adapter_t&>(adapter).set_rerank_depth(depth);
}

persistence_figures_t measure_persistence(adapter_t& adapter, std::string const& path, std::size_t runs,
                                          matrix_t const& queries) {
#if defined(QUORVEX_HAS_PERSISTENCE)
    quorvex_index_t const index = dynamic_cast<quorvex_adapter_t&>(adapter).handle();
    persistence_figures_t figures;
    std::vector<double> saves, loads, views;
    std::vector<quorvex_key_t> const expected = sample_answers(index, queries);
    // At least one round, so the medians have a sample and the file exists for its size.
    runs = std::max<std::size_t>(runs, 1);
    for (std::size_t run = 0; run != runs; ++run) {
        quorvex_error_t error = nullptr;
        // Each save starts without a file at the path, so no round times overwriting the one
        // before.
        std::remove(path.c_str());
        stopwatch_t const watch;
        quorvex_save(index, path.c_str(), &error);
        saves.push_back(watch.seconds());
        check(error, "save");
        loads.push_back(timed_fill(quorvex_load, index, path, queries, expected, figures.loaded_answers_match, "load"));
        views.push_back(timed_fill(quorvex_view, index, path, queries, expected, figures.viewed_answers_match, "view"));
    }
    quorvex_error_t error = nullptr;
    figures.serialized_length = quorvex_serialized_length(index, &error);
    check(error, "serialized_length");
    // The file of the last round is still there at this point; if its size cannot be read,
    // file_bytes stays 0.
    struct stat status {};
    if (stat(path.c_str(), &status) == 0)
        figures.file_bytes = static_cast<std::size_t>(status.st_size);
    std::remove(path.c_str());
    figures.save_seconds = median(saves);
    figures.load_seconds = median(loads);
    figures.view_seconds = median(views);
    return figures;
#else
    (void)adapter;
    (void)path;
    (void)runs;
    (void)queries;
    throw std::runtime_error("quorvex: this build has no persistence functions");
#endif
}

} // namespace ostra::quorvex::bench
