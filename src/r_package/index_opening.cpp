/*
 * Opens, views, saves, describes and closes indexes on behalf of R, and keeps memory and file in
 * step when a change fails. Opening claims the directory before looking for a file, then loads or
 * creates the index and wraps it for R; viewing takes no claim. Changing routines get their index
 * through writable_wrapper() and finish with save_or_roll_back(), which falls back on roll_back()
 * when the save fails. These steps share the wrapper's state: its claim, its last saved file and
 * its flags for unsaved or broken contents.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "r_package/directory_lock.hpp"
#include "r_package/index_routines.hpp"
#include "r_package/metric_name_file.hpp"

namespace {

/// Reads the header of the file at `path` into `options`, raising the
/// routine's message when it cannot.
void read_metadata_(std::string const& path, quorvex_init_options_t& options) {
    std::memset(&options, 0, sizeof options);
    quorvex_error_t error = nullptr;
    quorvex_metadata(path.c_str(), &options, &error);
    if (!error)
        return;
    // A damaged header fails the probe with whatever its damage looks like;
    // a digest that names other bytes says what happened.
    quorvex_error_t damage = nullptr;
    quorvex_digest_state_t const digest = quorvex_check_file_digest(path.c_str(), &damage);
    // With any other digest state the digest explains nothing, so the probe's own error is raised
    // below.
    if (digest == quorvex_digest_mismatch_k || digest == quorvex_digest_unreadable_k)
        cpp11::stop("Failed to load index: %s", load_failure_of(damage, path).c_str());
    cpp11::stop("Failed to load index metadata: %s", error);
}

/// Reads the whole file open at `descriptor` into `bytes`, from its start.
bool read_whole_(int descriptor, std::vector<char>& bytes) {
    // Only a regular file has a size that says how much there is to read.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0)
        return false;
    try {
        bytes.resize(static_cast<std::size_t>(status.st_size));
    } catch (...) {
        return false;
    }
    // A read may return less than asked: if 4096 of 10000 bytes arrive, the next asks for 5904 at
    // offset 4096. Explicit offsets leave the descriptor's own position alone, so the file can be
    // read again later. A read of 0 bytes before the end means the file became shorter, which
    // counts as failure.
    std::size_t done = 0;
    while (done != bytes.size()) {
        ssize_t const got = ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

// The gate for every change: it adds to the checks of usable_wrapper() that the index is no view,
// belongs to this process and still has its claim.
IndexWrapper& writable_wrapper(SEXP index) {
    IndexWrapper& wrapper = usable_wrapper(index);
    if (wrapper.read_only)
        cpp11::stop("The index is a read-only view; open its directory with index_open() to change it");
    // An index without a path passes in a forked child, since there is no file its copy could fall
    // out of step with.
    if (!wrapper.owned_here() && !wrapper.path.empty())
        cpp11::stop("The index was opened for writing by process %d, so process %d cannot change it; open the "
                    "index in this process with index_open()",
                    static_cast<int>(wrapper.owner), static_cast<int>(::getpid()));
    if (wrapper.claim_released)
        cpp11::stop("The index gave up its claim on its directory, where another writer may have changed it since; "
                    "take the claim back before changing it");
    return wrapper;
}

// Called after the index is created or loaded, so that the values given by the caller hold
// whatever options it was initialised with.
void apply_expansions(IndexWrapper& wrapper) {
    quorvex_change_expansion_add(wrapper.index, wrapper.expansion_add, nullptr);
    quorvex_change_expansion_search(wrapper.index, wrapper.expansion_search, nullptr);
}

// Returns the index to its last saved contents, taken from the open descriptor, else from the
// path, else by emptying it. Failure is reported by the return value, so that the caller can join
// it to the error that led here, and marks the wrapper broken, since its contents no longer match
// any save.
bool roll_back(IndexWrapper& wrapper) {
    quorvex_error_t error = nullptr;
    if (wrapper.saved_descriptor >= 0) {
        // Where the system names open files, the file is loaded through its
        // descriptor in place; elsewhere its bytes are copied first.
        std::string const by_descriptor = "/proc/self/fd/" + std::to_string(wrapper.saved_descriptor);
        // Descriptor 7 gives /proc/self/fd/7, which still leads to the saved file when the path
        // has come to name another.
        if (::access(by_descriptor.c_str(), R_OK) == 0) {
            quorvex_load(wrapper.index, by_descriptor.c_str(), &error);
        } else {
            std::vector<char> bytes;
            if (!read_whole_(wrapper.saved_descriptor, bytes)) {
                // The engine has not been touched yet, but the index still holds the change that
                // was to be undone.
                wrapper.broken = true;
                return false;
            }
            quorvex_load_buffer(wrapper.index, bytes.data(), bytes.size(), &error);
        }
    } else if (wrapper.has_file) {
        // The file could not be kept open after its save: its path is all
        // that is left to read it by.
        quorvex_load(wrapper.index, wrapper.path.c_str(), &error);
    } else {
        // Nothing was ever saved, so the state to return to is the empty index.
        quorvex_clear(wrapper.index, &error);
    }
    if (error) {
        wrapper.broken = true;
        return false;
    }
    return true;
}

void save_or_roll_back(IndexWrapper& wrapper) {
    // Without saving at each change, the change stays in memory alone and is only flagged.
    if (!wrapper.saves_each_change) {
        wrapper.unsaved = true;
        return;
    }
    quorvex_error_t error = nullptr;
    quorvex_save(wrapper.index, wrapper.path.c_str(), &error);
    if (!error) {
        // From now on a roll back returns to this save, not to the one before it.
        wrapper.remember_saved_file();
        return;
    }
    std::string const message = message_of(error);
    // Both outcomes raise an error, so a caller never goes on as if its change had been kept.
    if (!roll_back(wrapper))
        cpp11::stop("Failed to save index: %s; the previous contents could not be reloaded either", message.c_str());
    cpp11::stop("Failed to save index: %s; the index is as it was before the call", message.c_str());
}

void cpp_index_save(SEXP index, std::string const& directory, std::string const& metric_name, SEXP prepare) {
    IndexWrapper& wrapper = usable_wrapper(index);
    std::string const path = directory + index_file_name;
    // True only when saving over the file this handle was opened on for writing. The paths are
    // compared as text, so the directory must be spelled as it was at opening.
    bool const own = !wrapper.path.empty() && path == wrapper.path && !wrapper.read_only;
    // Another directory is claimed for the time of the save, so that no
    // writer there loses its file to this one.
    // A forked process holds a copy of the index as it was at the fork: its
    // save would write that over whatever the opener saved since.
    if (own && !wrapper.owned_here())
        cpp11::stop("The index was opened for writing by process %d, so process %d cannot save it over its file; "
                    "open the index in this process with index_open(), or save it to another directory",
                    static_cast<int>(wrapper.owner), static_cast<int>(::getpid()));
    if (own && wrapper.claim_released)
        cpp11::stop("The index gave up its claim on '%s', where another writer may have saved since; take the "
                    "claim back before saving it there",
                    directory.c_str());
    // Declared outside the branch so that it lasts through the save; an error raised in between
    // releases it through its destructor.
    directory_lock_t claim;
    if (!own) {
        claim.take(directory);
        remove_leftover_temporaries(directory);
    }
    // The callback runs under the claim but before the name or index is written, so an error in it
    // leaves both files as they were.
    if (prepare != R_NilValue) {
        cpp11::function const prepare_files{prepare};
        prepare_files();
    }
    // The name goes first, so that no new file is ever without it. While the
    // save runs, the name file also names the file it replaces, by its size:
    // a crash before the new file is in place leaves that one, which keeps
    // its own name (see remembered_metric() in R). Files of one size are
    // told apart by nothing cheaper than their hash; they take the new name.
    bool had_name = false;
    std::string const previous_name = read_metric_name(directory, had_name);
    // The whole text is compared, newline included: a stored "l2" line matches the name l2, while
    // a text with a further "previous" line does not and is written anew.
    bool const names_anew = !metric_name.empty() && (!had_name || previous_name != metric_name + "\n");
    struct stat replaced {};
    bool const replaces = names_anew && ::stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    if (replaces) {
        // A dash stands for a missing or empty name. When an l2 index of 1200 bytes replaces a cos
        // file of 1000, the name file holds "l2" and, on its second line, "previous cos 1000
        // 1200".
        std::string const before = had_name ? previous_name.substr(0, previous_name.find('\n')) : "-";
        std::size_t const after = quorvex_serialized_length(wrapper.index, nullptr);
        write_metric_name(directory, metric_name + "\nprevious " + (before.empty() ? "-" : before) + " " +
                                         std::to_string(static_cast<unsigned long long>(replaced.st_size)) + " " +
                                         std::to_string(static_cast<unsigned long long>(after)));
    } else if (names_anew) {
        write_metric_name(directory, metric_name);
    }
    quorvex_error_t error = nullptr;
    quorvex_save(wrapper.index, path.c_str(), &error);
    // The old file is still in place, so its name is put back. A failure to do so is swallowed, so
    // that the error of the save is the one reported.
    if (error && names_anew) {
        try {
            write_metric_name(directory, previous_name.substr(0, previous_name.find('\n')), had_name);
        } catch (...) {
        }
    }
    // Once the new file is in place, the name is its alone.
    if (!error && replaces) {
        // The index is already saved, so a failure here is no failure of the call; the longer text
        // that stays behind still has the new name on its first line.
        try {
            write_metric_name(directory, metric_name);
        } catch (...) {
        }
    }
    // Released before the error below is raised. For a save over the handle's own file this claim
    // was never taken, and the call does nothing.
    claim.release();
    if (error)
        cpp11::stop("Failed to save index to '%s': %s", path.c_str(), error);
    // A copy saved elsewhere does not clear the flags: the handle's own file still lacks the
    // changes.
    if (own) {
        wrapper.remember_saved_file();
        wrapper.unsaved = false;
        wrapper.dirty = false;
    }
}

cpp11::writable::list cpp_index_metadata(std::string const& path) {
    quorvex_init_options_t options;
    read_metadata_(path, options);
    using cpp11::literals::operator""_nm;
    // The dimension goes out as a double because R integers end at 2147483647.
    return cpp11::writable::list({
        "dimension"_nm = static_cast<double>(options.dimensions),
        "metric"_nm = static_cast<int>(options.metric_kind),
        "scalar"_nm = static_cast<int>(options.scalar_kind),
        "multi"_nm = options.multi,
    });
}

SEXP cpp_index_open(std::string const& directory, int dimension, int metric, int scalar, int connectivity,
                    int expansion_add, int expansion_search, bool multi, bool autosave) {
    // Held by a unique pointer until it is wrapped for R, so an error raised on the way destroys
    // it and releases the directory claim with it.
    auto wrapper = std::make_unique<IndexWrapper>();
    bool const in_memory = directory.empty();
    // An index without a directory has no file to save to, whatever autosave says.
    wrapper->saves_each_change = autosave && !in_memory;
    wrapper->expansion_add = static_cast<std::size_t>(expansion_add);
    wrapper->expansion_search = static_cast<std::size_t>(expansion_search);
    if (!in_memory) {
        wrapper->path = directory + index_file_name;
        // The claim comes before the look for a file; otherwise another writer could create or
        // replace the index between the two.
        wrapper->lock.take(directory);
        remove_leftover_temporaries(directory);
    }

    quorvex_error_t error = nullptr;
    quorvex_init_options_t options;
    // An existing file decides the dimension, metric, scalar kind, connectivity and multi setting;
    // those arguments count only for a new index. The expansions and autosave apply to both.
    if (!in_memory && file_exists(wrapper->path)) {
        read_metadata_(wrapper->path, options);
        wrapper->index = quorvex_init(&options, &error);
        if (error || !wrapper->index)
            cpp11::stop("Failed to initialize index from metadata: %s", message_of(error).c_str());
        quorvex_load(wrapper->index, wrapper->path.c_str(), &error);
        if (error)
            cpp11::stop("Failed to load index: %s", load_failure_of(error, wrapper->path).c_str());
        // An empty text means there is no objection to the loaded index.
        std::string const refusal = metric_less_reason(wrapper->index);
        if (!refusal.empty())
            cpp11::stop("Failed to load index: %s", refusal.c_str());
        // Remembered at once, so that even the first change has a file to roll back to.
        wrapper->remember_saved_file();
    } else {
        if (dimension <= 0 && in_memory)
            cpp11::stop("An index kept in memory needs `dimension`");
        if (dimension <= 0)
            cpp11::stop("The directory '%s' holds no index yet: `dimension` is needed to create one",
                        directory.c_str());
        std::memset(&options, 0, sizeof options);
        options.metric_kind = static_cast<quorvex_metric_kind_t>(metric);
        options.scalar_kind = static_cast<quorvex_scalar_kind_t>(scalar);
        options.dimensions = static_cast<std::size_t>(dimension);
        options.connectivity = static_cast<std::size_t>(connectivity);
        options.expansion_add = wrapper->expansion_add;
        options.expansion_search = wrapper->expansion_search;
        options.multi = multi;
        wrapper->index = quorvex_init(&options, &error);
        if (error || !wrapper->index)
            cpp11::stop("Failed to create index: %s", message_of(error).c_str());
    }
    // Either branch has filled the options by now, from the header or from the arguments.
    wrapper->dimension = options.dimensions;
    apply_expansions(*wrapper);
    return wrap_index(std::move(wrapper));
}

SEXP cpp_index_view(std::string const& directory, int expansion_search) {
    auto wrapper = std::make_unique<IndexWrapper>();
    wrapper->path = directory + index_file_name;
    // No claim is taken, so a view can be opened while a writer holds the directory; in return,
    // writable_wrapper() refuses it.
    wrapper->read_only = true;
    wrapper->expansion_search = static_cast<std::size_t>(expansion_search);

    quorvex_init_options_t options;
    if (!file_exists(wrapper->path))
        cpp11::stop("Failed to view index: '%s' cannot be opened for reading", wrapper->path.c_str());
    read_metadata_(wrapper->path, options);
    quorvex_error_t error = nullptr;
    // Initialised without options, as the view brings the file's own; the header read above
    // supplies the dimension.
    wrapper->index = quorvex_init(nullptr, &error);
    if (error || !wrapper->index)
        cpp11::stop("Failed to create index: %s", message_of(error).c_str());
    quorvex_view(wrapper->index, wrapper->path.c_str(), &error);
    if (error)
        cpp11::stop("Failed to view index: %s", error);
    std::string const refusal = metric_less_reason(wrapper->index);
    if (!refusal.empty())
        cpp11::stop("Failed to view index: %s", refusal.c_str());
    wrapper->dimension = options.dimensions;
    // Nothing is added through a view, so this value is only reported, as the engine gives it.
    wrapper->expansion_add = quorvex_expansion_add(wrapper->index, nullptr);
    quorvex_change_expansion_search(wrapper->index, wrapper->expansion_search, nullptr);
    return wrap_index(std::move(wrapper));
}

void cpp_index_close(SEXP index) {
    IndexWrapper* const wrapper = wrapper_address(index);
    // A handle closed before has a null address, so closing it again does nothing.
    if (!wrapper)
        return;
    // A running job still works on this wrapper and would be left with a dangling reference.
    if (wrapper->busy)
        cpp11::stop("The index is busy with a batch addition, search or compaction");
    delete wrapper;
    // Clearing the address keeps a later call from finding, and deleting, the same wrapper again.
    R_ClearExternalPtr(index);
}

cpp11::writable::list cpp_index_info(SEXP index) {
    IndexWrapper& wrapper = validated_wrapper(index);
    quorvex_index_t const handle = wrapper.index;
    quorvex_description_t const description = described(handle);
    using cpp11::literals::operator""_nm;
    // Counts are returned as doubles, which hold whole numbers beyond the range of R integers
    // exactly up to 2^53. The dimension and expansions come from the wrapper, the other figures
    // from the engine at the time of the call.
    return cpp11::writable::list({
        "size"_nm = static_cast<double>(quorvex_size(handle, nullptr)),
        "removed"_nm = static_cast<double>(quorvex_removed_count(handle, nullptr)),
        "capacity"_nm = static_cast<double>(quorvex_capacity(handle, nullptr)),
        "dimension"_nm = static_cast<double>(wrapper.dimension),
        "metric"_nm = static_cast<int>(description.metric_kind),
        "scalar"_nm = static_cast<int>(description.scalar_kind),
        "multi"_nm = description.multi,
        "connectivity"_nm = static_cast<double>(quorvex_connectivity(handle, nullptr)),
        "expansion_add"_nm = static_cast<double>(wrapper.expansion_add),
        "expansion_search"_nm = static_cast<double>(wrapper.expansion_search),
        "memory"_nm = static_cast<double>(quorvex_memory_usage(handle, nullptr)),
        "read_only"_nm = wrapper.read_only,
        "in_memory"_nm = wrapper.path.empty(),
        "saves_each_change"_nm = wrapper.saves_each_change,
        "unsaved"_nm = wrapper.unsaved,
    });
}
