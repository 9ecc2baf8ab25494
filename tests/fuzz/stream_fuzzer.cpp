#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/stream_exercise.hpp"

// libFuzzer entry: every input is a stream from anywhere. The sanitizers find
// reads outside the bytes and undefined behaviour; the expectations below
// find refusals without a message and saved streams that do not load again.

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    stream_exercise::exercise(data, size, [](bool holds, char const* what) {
        if (!holds) {
            std::fprintf(stderr, "violated: %s\n", what);
            std::abort();
        }
    });
    return 0;
}
