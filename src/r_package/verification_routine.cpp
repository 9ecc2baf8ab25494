#include <memory>
#include <vector>

#include "r_package/index_routines.hpp"
#include "r_package/native_job.hpp"

namespace {

/// Faults listed one by one; the rest are only counted.
constexpr std::size_t listed_faults_ = 1000;

char const* digest_name_(quorvex_digest_state_t state) {
    switch (state) {
    case quorvex_digest_matches_k: return "matches";
    case quorvex_digest_absent_k: return "no digest";
    case quorvex_digest_mismatch_k: return "mismatch";
    case quorvex_digest_unreadable_k: return "unreadable";
    default: return "not checked";
    }
}

/// One verification, run by the engine on a thread of its own while R waits
/// for it. It reads the file and walks the graph without changing anything,
/// so an abort only waits for the walk to end.
class verification_job_t final : public native_job_t {
  public:
    verification_job_t(IndexWrapper& wrapper, bool saved, bool missing)
        : native_job_t(&wrapper, 1), saved_(saved), missing_(missing), faults_(listed_faults_) {}

    void run() {
        start(1, [this](std::size_t) {
            quorvex_verify(index_->index, saved_ ? index_->path.c_str() : nullptr, &report_, faults_.data(),
                           faults_.size(), &failure_);
            advance();
        });
    }

  private:
    SEXP conclude() override {
        if (failure_)
            cpp11::stop("Failed to verify the index: %s", failure_);
        std::size_t const listed = report_.faults < faults_.size() ? report_.faults : faults_.size();
        cpp11::writable::strings kinds(static_cast<R_xlen_t>(listed));
        cpp11::writable::doubles slots(static_cast<R_xlen_t>(listed));
        cpp11::writable::integers levels(static_cast<R_xlen_t>(listed));
        cpp11::writable::doubles others(static_cast<R_xlen_t>(listed));
        for (std::size_t i = 0; i != listed; ++i) {
            R_xlen_t const at = static_cast<R_xlen_t>(i);
            kinds[at] = quorvex_fault_text(faults_[i].kind, nullptr);
            slots[at] = static_cast<double>(faults_[i].slot);
            levels[at] = faults_[i].level < 0 ? NA_INTEGER : static_cast<int>(faults_[i].level);
            others[at] = static_cast<double>(faults_[i].other);
        }
        using cpp11::literals::operator""_nm;
        return cpp11::writable::list({
            "digest"_nm = digest_name_(report_.digest),
            "saved"_nm = saved_,
            "missing"_nm = missing_,
            "nodes"_nm = static_cast<double>(report_.nodes),
            "links"_nm = static_cast<double>(report_.links),
            "fault_count"_nm = static_cast<double>(report_.faults),
            "unreachable"_nm = static_cast<double>(report_.unreachable),
            "unreachable_base"_nm = static_cast<double>(report_.unreachable_base),
            "fault"_nm = kinds,
            "slot"_nm = slots,
            "level"_nm = levels,
            "other"_nm = others,
        });
    }

    bool const saved_;
    bool const missing_;
    std::vector<quorvex_fault_t> faults_;
    quorvex_verification_t report_{};
    quorvex_error_t failure_ = nullptr;
};

} // namespace

SEXP cpp_index_verify_start(SEXP index) {
    IndexWrapper& wrapper = usable_wrapper(index);
    // A writer that has not saved yet has no file; a view checks the bytes it maps.
    bool const saved = file_exists(wrapper.path);
    // A writer that loaded or saved its file and finds it gone has lost it.
    bool const missing = !saved && wrapper.has_file && !wrapper.read_only;
    return wrap_and_run(std::make_unique<verification_job_t>(wrapper, saved, missing), index, R_NilValue);
}
