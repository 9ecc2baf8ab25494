#include "engine/memory/platform/platform_error_text.hpp"

#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <string.h>

namespace ostra::quorvex::detail {
namespace {

constexpr int known_codes_k = 256;
constexpr std::size_t text_capacity_k = 128;
constexpr char const* unknown_text_k = "Unknown error";

// `strerror_r` comes in two flavours: the XSI one returns a status and fills
// the buffer, the GNU one returns the text, which may or may not be the buffer.
[[maybe_unused]] char const* text_of_(int status, char const* buffer) noexcept {
    return status == 0 ? buffer : nullptr;
}
[[maybe_unused]] char const* text_of_(char const* text, char const*) noexcept { return text; }

/// Every text the platform has for 0 to 255, copied once into fixed storage:
/// `strerror` may reuse one buffer for every call and thread, which would
/// overwrite a message still held by some `error_t`.
struct error_texts_t {
    char texts[known_codes_k][text_capacity_k];

    error_texts_t() noexcept {
        for (int code = 0; code != known_codes_k; ++code) {
            char* slot = texts[code];
            slot[0] = '\0';
            char const* text = text_of_(::strerror_r(code, slot, text_capacity_k), slot);
            if (!text || !*text)
                text = unknown_text_k;
            if (text != slot)
                std::snprintf(slot, text_capacity_k, "%s", text);
        }
    }
};

} // namespace

char const* platform_error_text(int code) noexcept {
    // Built once, on first use, under the language's guarantee for function
    // statics; afterwards it is only read, so no lock is needed.
    static error_texts_t const table;
    if (code < 0 || code >= known_codes_k)
        return unknown_text_k;
    return table.texts[code];
}

char const* platform_error_text_after(char const* message, int code) noexcept {
    // A handful of fixed messages meet a few error numbers each: the texts
    // made stay for the process's life, so every holder may keep its pointer.
    static std::mutex lock;
    static std::map<std::pair<char const*, int>, std::string> made;
    try {
        std::lock_guard<std::mutex> guard(lock);
        auto found = made.find({message, code});
        if (found == made.end())
            found = made.emplace(std::make_pair(message, code),
                                 std::string(message) + " (" + platform_error_text(code) + ")")
                        .first;
        return found->second.c_str();
    } catch (...) {
        return message;
    }
}

} // namespace ostra::quorvex::detail
