#include <vector>

#include "r_package/index_routines.hpp"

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

} // namespace

cpp11::writable::list cpp_index_verify(SEXP index) {
    IndexWrapper& wrapper = usable_wrapper(index);
    // A writer that has not saved yet has no file; a view checks the bytes it maps.
    bool const saved = file_exists(wrapper.path);
    // A writer that loaded or saved its file and finds it gone has lost it.
    bool const missing = !saved && wrapper.has_file && !wrapper.read_only;
    std::vector<quorvex_fault_t> faults(listed_faults_);
    quorvex_verification_t report{};
    quorvex_error_t error = nullptr;
    quorvex_verify(wrapper.index, saved ? wrapper.path.c_str() : nullptr, &report, faults.data(), faults.size(),
                   &error);
    if (error)
        cpp11::stop("Failed to verify the index: %s", error);
    std::size_t const listed = report.faults < faults.size() ? report.faults : faults.size();
    cpp11::writable::strings kinds(static_cast<R_xlen_t>(listed));
    cpp11::writable::doubles slots(static_cast<R_xlen_t>(listed));
    cpp11::writable::integers levels(static_cast<R_xlen_t>(listed));
    cpp11::writable::doubles others(static_cast<R_xlen_t>(listed));
    for (std::size_t i = 0; i != listed; ++i) {
        R_xlen_t const at = static_cast<R_xlen_t>(i);
        kinds[at] = quorvex_fault_text(faults[i].kind, nullptr);
        slots[at] = static_cast<double>(faults[i].slot);
        levels[at] = faults[i].level < 0 ? NA_INTEGER : static_cast<int>(faults[i].level);
        others[at] = static_cast<double>(faults[i].other);
    }
    using cpp11::literals::operator""_nm;
    return cpp11::writable::list({
        "digest"_nm = digest_name_(report.digest),
        "saved"_nm = saved,
        "missing"_nm = missing,
        "nodes"_nm = static_cast<double>(report.nodes),
        "links"_nm = static_cast<double>(report.links),
        "fault_count"_nm = static_cast<double>(report.faults),
        "fault"_nm = kinds,
        "slot"_nm = slots,
        "level"_nm = levels,
        "other"_nm = others,
    });
}
