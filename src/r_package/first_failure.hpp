#pragma once

#include <mutex>

#include "flat_interface/quorvex.h"

/// The first failure any of several native workers reports; later ones are
/// dropped. The message is a static text.
struct first_failure_t {
    std::mutex mutex;
    quorvex_error_t message = nullptr;

    void note(quorvex_error_t error) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!message)
            message = error;
    }
};
