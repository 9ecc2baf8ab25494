/*
 * Puts a Quorvex index behind an R external pointer and keeps it in step with one file in a
 * directory. A wrapper is built from the existing file or from defaults, then handed to R, whose
 * finalizer later destroys it. Routines that receive the pointer back get the wrapper through a
 * chain of checks, each adding to the one before: tag and type, then a live engine handle, then
 * neither busy nor broken. An addition changes the index in memory first and then rewrites the
 * whole file, unless the handle keeps its changes unsaved. The `dirty` flag links the two ends: a
 * save that fails leaves it set, and destruction then tries again.
 */
#include "r_package/index_wrapper.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The leading slash lets the name be appended directly, so directory "a/b" gives
// "a/b/index.quorvex".
char const* const index_file_name = "/index.quorvex";

int cpp_file_kind(std::string const& path) {
    // Opened without waiting: a FIFO opened for reading would otherwise wait
    // for a writer, forever.
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    struct stat status {};
    // The status is taken from the descriptor, not the path, so it describes the very file that
    // was opened even if the path is replaced meanwhile.
    bool const examined = ::fstat(descriptor, &status) == 0;
    ::close(descriptor);
    if (!examined)
        return 0;
    // A directory also opens with O_RDONLY, so it gets this far and yields 2.
    return S_ISREG(status.st_mode) ? 1 : 2;
}

bool file_exists(std::string const& path) {
    int const kind = cpp_file_kind(path);
    if (kind == 2)
        cpp11::stop("'%s' is not a regular file, so it cannot be an index file", path.c_str());
    return kind == 1;
}

std::string message_of(quorvex_error_t error) { return error ? error : "Unknown error"; }

// Recognises a digest refusal by the word "digest" in the engine's message, so it depends on that
// wording; other messages pass through unchanged.
std::string load_failure_of(quorvex_error_t error, std::string const& path) {
    std::string message = message_of(error);
    if (message.find("digest") != std::string::npos)
        message += " ('" + path + "')";
    return message;
}

namespace {

/// Releases a wrapper and its handle; saves first when the last save failed.
void release_index_(IndexWrapper& wrapper) noexcept {
    if (!wrapper.index)
        return;
    // The retry needs all of these: a failed save behind it, a handle that saves each change, a
    // path to save to, the process that opened it, and a claim not given up. A forked copy that
    // saved here would write over the opener's file.
    if (wrapper.dirty && wrapper.saves_each_change && !wrapper.path.empty() && wrapper.owned_here() &&
        !wrapper.claim_released) {
        // The error is received but dropped, since a destructor has no caller to report it to.
        quorvex_error_t ignored = nullptr;
        quorvex_save(wrapper.index, wrapper.path.c_str(), &ignored);
    }
    quorvex_free(wrapper.index, nullptr);
    wrapper.index = nullptr;
}

// Runs at garbage collection or at R's exit. The address is null when the handle was already
// closed and its pointer cleared, and nothing is left to do then.
void index_finalizer(SEXP pointer) {
    auto* wrapper = static_cast<IndexWrapper*>(R_ExternalPtrAddr(pointer));
    if (!wrapper)
        return;
    // Only R's exit can collect an index whose batch addition still runs,
    // and then in any order with the batch; the batch's workers keep using
    // the wrapper, which is left to the process's end.
    if (wrapper->busy)
        return;
    // Deleting runs the destructor, with its last save and lock release; clearing the pointer
    // afterwards makes wrapper_address return null instead of a dangling address.
    delete wrapper;
    R_ClearExternalPtr(pointer);
}

/// The tag of every index handle's external pointer: R objects can carry
/// any external pointer, and only a tagged one points at a wrapper.
SEXP handle_tag_() { return cpp11::safe[Rf_install]("davururorir_index_handle"); }

} // namespace

// The order matters: the retry save in release_index_ writes the index file, so the directory's
// lock is given up only after it.
IndexWrapper::~IndexWrapper() {
    release_index_(*this);
    if (saved_descriptor >= 0)
        ::close(saved_descriptor);
    lock.release();
}

void IndexWrapper::remember_saved_file() noexcept {
    if (saved_descriptor >= 0)
        ::close(saved_descriptor);
    // Reset before the early return and the new open, so that a handle without a path, or a failed
    // open, never keeps the number of a closed descriptor.
    saved_descriptor = -1;
    if (path.empty())
        return;
    saved_descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    saved_status = {};
    if (saved_descriptor >= 0)
        ::fstat(saved_descriptor, &saved_status);
    // Set even when the open failed: the flag records that a load or save took place, not that a
    // descriptor is at hand.
    has_file = true;
}

// The type is tested first because R_ExternalPtrAddr is only meaningful for an external pointer.
// The tag is compared only for a non-null address, so a cleared pointer returns null and the
// caller words the error.
IndexWrapper* wrapper_address(SEXP pointer) {
    if (TYPEOF(pointer) != EXTPTRSXP)
        cpp11::stop("Expected external pointer");
    void* const address = R_ExternalPtrAddr(pointer);
    if (address && R_ExternalPtrTag(pointer) != handle_tag_())
        cpp11::stop("`index` holds an external pointer that is not an index handle: make it with index_open() or "
                    "index_view()");
    return static_cast<IndexWrapper*>(address);
}

IndexWrapper& validated_wrapper(SEXP index) {
    // Tested before wrapper_address, which would otherwise report NULL as a wrong type.
    if (index == R_NilValue)
        cpp11::stop("Index pointer is NULL");
    IndexWrapper* const wrapper = wrapper_address(index);
    if (!wrapper)
        cpp11::stop("Index has been freed or is invalid");
    if (!wrapper->index)
        cpp11::stop("Quorvex index is not initialized");
    return *wrapper;
}

IndexWrapper& usable_wrapper(SEXP index) {
    IndexWrapper& wrapper = validated_wrapper(index);
    if (wrapper.busy)
        cpp11::stop("The index is busy with a batch addition, search or compaction");
    if (wrapper.broken)
        cpp11::stop("The index could not be restored after a failed change; open its directory again");
    return wrapper;
}

quorvex_description_t described(quorvex_index_t index) {
    quorvex_description_t description;
    // Zeroed first so that a field the call does not fill reads as 0 rather than as stack garbage;
    // errors are not asked for.
    std::memset(&description, 0, sizeof description);
    quorvex_describe(index, &description, nullptr);
    return description;
}

// Tells two cases apart by whether the engine has a name for the metric: a named one is
// unsupported for the storage kind, an unnamed code is no metric.
std::string metric_less_reason(quorvex_index_t index) {
    quorvex_description_t const description = described(index);
    if (description.has_metric)
        return {};
    char text[160];
    if (char const* name = quorvex_metric_name(description.metric_kind, nullptr))
        std::snprintf(text, sizeof text,
                      "its file names metric code %u (%s), a metric its storage kind does not support",
                      description.metric_code, name);
    else
        std::snprintf(text, sizeof text, "its file names metric code %u, which is no metric", description.metric_code);
    return text;
}

// The unique_ptr keeps ownership until the finalizer is registered: `safe` turns an R error into a
// C++ exception, so a failure before that destroys the wrapper during unwinding. TRUE asks R to
// run the finalizer at exit too. Releasing any earlier could leak the wrapper; not releasing would
// free it under R's pointer.
SEXP wrap_index(std::unique_ptr<IndexWrapper> wrapper) {
    SEXP pointer = PROTECT(cpp11::safe[R_MakeExternalPtr](wrapper.get(), handle_tag_(), R_NilValue));
    cpp11::safe[R_RegisterCFinalizerEx](pointer, index_finalizer, TRUE);
    UNPROTECT(1);
    wrapper.release();
    return pointer;
}

// Loads the directory's index or creates one in memory. Creating writes nothing: the file first
// appears with the save in cpp_index_add.
SEXP cpp_index_new(int dimension, std::string const& directory) {
    if (dimension <= 0)
        cpp11::stop("Dimension must be positive");
    auto wrapper = std::make_unique<IndexWrapper>();
    wrapper->dimension = static_cast<std::uint64_t>(dimension);
    wrapper->path = directory + index_file_name;

    quorvex_error_t error = nullptr;
    // A file that exists but cannot be read counts as absent.
    bool const exists = file_exists(wrapper->path);

    if (exists) {
        // The header is read first because the engine handle must be created with the file's own
        // options before the contents can be loaded into it.
        quorvex_init_options_t options;
        std::memset(&options, 0, sizeof options);
        quorvex_metadata(wrapper->path.c_str(), &options, &error);
        if (error) {
            // The message is copied before the reset, which frees the handle the text may belong
            // to.
            std::string const message = message_of(error);
            wrapper.reset();
            cpp11::stop("Failed to load index metadata: %s", message.c_str());
        }
        // Only the dimension is compared with the request; a file of dimension 64 opened with 128
        // stops here, before its vectors are loaded.
        if (options.dimensions != static_cast<std::size_t>(dimension)) {
            std::size_t const stored = options.dimensions;
            wrapper.reset();
            cpp11::stop("Dimension mismatch: requested %d but index has %zu", dimension, stored);
        }
        wrapper->index = quorvex_init(&options, &error);
        if (error || !wrapper->index) {
            std::string const message = message_of(error);
            wrapper.reset();
            cpp11::stop("Failed to initialize index from metadata: %s", message.c_str());
        }
        quorvex_load(wrapper->index, wrapper->path.c_str(), &error);
        if (error) {
            std::string const message = load_failure_of(error, wrapper->path);
            wrapper.reset();
            cpp11::stop("Failed to load index: %s", message.c_str());
        }
        // A load can succeed and still leave an index without a usable metric, so this is checked
        // separately.
        std::string const refusal = metric_less_reason(wrapper->index);
        if (!refusal.empty()) {
            wrapper.reset();
            cpp11::stop("Failed to load index: %s", refusal.c_str());
        }
    } else {
        quorvex_init_options_t options;
        std::memset(&options, 0, sizeof options);
        options.metric_kind = quorvex_metric_cos_k;
        options.scalar_kind = quorvex_scalar_f32_k;
        options.dimensions = static_cast<std::size_t>(dimension);
        options.connectivity = 16;
        options.expansion_add = 128;
        options.expansion_search = 64;
        options.multi = false;
        wrapper->index = quorvex_init(&options, &error);
        if (error || !wrapper->index) {
            std::string const message = message_of(error);
            wrapper.reset();
            cpp11::stop("Failed to create index: %s", message.c_str());
        }
        quorvex_reserve(wrapper->index, 1024, &error);
        if (error) {
            std::string const message = message_of(error);
            wrapper.reset();
            cpp11::stop("Failed to reserve index capacity: %s", message.c_str());
        }
    }

    return wrap_index(std::move(wrapper));
}

// Adds one vector: checks, narrowing to float, growth if full, insertion, then the save.
void cpp_index_add(SEXP index, int id, cpp11::doubles vector) {
    IndexWrapper& wrapper = validated_wrapper(index);
    // Must precede the copy below, which reads exactly `dimension` elements.
    if (static_cast<std::uint64_t>(vector.size()) != wrapper.dimension)
        cpp11::stop("Vector length (%d) does not match index dimension (%zu)", static_cast<int>(vector.size()),
                    static_cast<std::size_t>(wrapper.dimension));
    // This also catches NA, which R stores as the smallest integer.
    if (id < 0)
        cpp11::stop("ID must be non-negative");

    std::vector<float> buffer(static_cast<std::size_t>(wrapper.dimension));
    for (std::size_t i = 0; i != buffer.size(); ++i)
        buffer[i] = static_cast<float>(vector[static_cast<R_xlen_t>(i)]);

    quorvex_error_t error = nullptr;
    std::size_t const size = quorvex_size(wrapper.index, &error);
    std::size_t const capacity = quorvex_capacity(wrapper.index, &error);
    // Doubling keeps reservations rare: a full index of 1024 grows to 2048, then 4096. Zero needs
    // its own case, as doubling it would stay zero.
    if (size >= capacity) {
        quorvex_reserve(wrapper.index, capacity == 0 ? 1024 : 2 * capacity, &error);
        if (error)
            cpp11::stop("Failed to reserve capacity: %s", error);
    }
    quorvex_add(wrapper.index, static_cast<quorvex_key_t>(id), buffer.data(), quorvex_scalar_f32_k, &error);
    if (error)
        cpp11::stop("Failed to add vector: %s", error);
    // A handle of index_open() that keeps its changes until index_save() (or
    // has no file at all) is not saved here.
    if (!wrapper.saves_each_change) {
        wrapper.unsaved = true;
        return;
    }
    // Set before the save because cpp11::stop leaves the function on failure: the vector then
    // stays in the index in memory and the flag stays set for the destructor's retry.
    wrapper.dirty = true;
    quorvex_save(wrapper.index, wrapper.path.c_str(), &error);
    if (error)
        cpp11::stop("Failed to save index: %s", error);
    wrapper.dirty = false;
}

// Asks only for a validated wrapper, so the size can also be read while the handle is busy or
// broken.
int cpp_index_size(SEXP index) {
    IndexWrapper& wrapper = validated_wrapper(index);
    return static_cast<int>(static_cast<std::uint32_t>(quorvex_size(wrapper.index, nullptr)));
}
