#pragma once

#include <cstddef>
#include <cstdlib>

#include "flat_interface/quorvex.h"

namespace ostra::quorvex::flat {

/// The arrays of keys and distances a radius search hands to its caller, who
/// releases them with quorvex_free_buffer (std::free). Both stay null for no
/// hits; `allocate` is false, with nothing held, without memory. The caller
/// takes them with `hand_out`; otherwise they are freed with the object.
class hit_arrays_t {
  public:
    hit_arrays_t() noexcept = default;
    hit_arrays_t(hit_arrays_t const&) = delete;
    hit_arrays_t& operator=(hit_arrays_t const&) = delete;
    ~hit_arrays_t() noexcept {
        std::free(keys_);
        std::free(distances_);
    }

    bool allocate(std::size_t count) noexcept {
        if (count == 0)
            return true;
        if (count > std::size_t(-1) / sizeof(quorvex_key_t))
            return false;
        keys_ = static_cast<quorvex_key_t*>(std::malloc(count * sizeof(quorvex_key_t)));
        distances_ = static_cast<quorvex_distance_t*>(std::malloc(count * sizeof(quorvex_distance_t)));
        if (keys_ && distances_)
            return true;
        std::free(keys_);
        std::free(distances_);
        keys_ = nullptr;
        distances_ = nullptr;
        return false;
    }

    quorvex_key_t* keys() const noexcept { return keys_; }
    quorvex_distance_t* distances() const noexcept { return distances_; }

    void hand_out(quorvex_key_t** keys, quorvex_distance_t** distances) noexcept {
        *keys = keys_;
        *distances = distances_;
        keys_ = nullptr;
        distances_ = nullptr;
    }

  private:
    quorvex_key_t* keys_ = nullptr;
    quorvex_distance_t* distances_ = nullptr;
};

} // namespace ostra::quorvex::flat
