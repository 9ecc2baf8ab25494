#include <memory>
#include <string>

#include "r_package/index_routines.hpp"
#include "r_package/native_job.hpp"

namespace {

/// One compaction, run by the engine on a thread of its own, which spreads
/// the rebuild over the workers; an abort asks it to stop and drop the
/// rebuild, which leaves the index as it was.
class compaction_job_t final : public native_job_t {
  public:
    compaction_job_t(IndexWrapper& wrapper, std::size_t threads)
        : native_job_t(&wrapper, 1), threads_(threads), removed_(quorvex_removed_count(wrapper.index, nullptr)) {}

    void run() {
        start(1, [this](std::size_t) {
            quorvex_compact_stoppable(index_->index, threads_, &stopped_, this, &failure_);
            advance();
        });
    }

  protected:
    SEXP conclude() override {
        // A refused compaction leaves the index as it was, so the file still matches it.
        if (failure_)
            cpp11::stop("Failed to compact the index: %s", failure_);
        save_or_roll_back(*index_);
        return cpp11::as_sexp(static_cast<double>(removed_));
    }
    void undo() noexcept override {
        // A compaction that completed before the stop was seen changed how
        // the entries are held, not which: a handle that saves each change
        // reloads its file, which it still matches; any other keeps the
        // rebuild as a change not saved yet.
        if (failure_)
            return;
        if (index_->saves_each_change)
            roll_back(*index_);
        else
            index_->unsaved = true;
    }

  private:
    static int stopped_(void* state) { return static_cast<compaction_job_t const*>(state)->stopping() ? 1 : 0; }

    std::size_t threads_;
    std::size_t removed_;
    quorvex_error_t failure_ = nullptr;
};

} // namespace

SEXP cpp_index_compact_start(SEXP index, int threads) {
    IndexWrapper& wrapper = writable_wrapper(index);
    return wrap_and_run(std::make_unique<compaction_job_t>(wrapper, static_cast<std::size_t>(threads)), index,
                        R_NilValue);
}
