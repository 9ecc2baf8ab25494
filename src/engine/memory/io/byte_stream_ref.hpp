#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace ostra::quorvex {

/// A borrowed callable `bool(bytes, length)` that takes or fills `length`
/// bytes and says whether it did: how a saving or loading routine that is
/// not a template reaches a caller's lambda. The callable must outlive the
/// reference, which holds its address only; the call is one indirect jump per
/// chunk of a stream, which is cheap beside the bytes it moves.
template <typename pointer_at> class byte_stream_ref_gt {
  public:
    /// Refers to `callable`, which returns true when it moved every byte.
    template <typename callable_at, typename = std::enable_if_t<
                                        !std::is_same_v<std::decay_t<callable_at>, byte_stream_ref_gt>>>
    byte_stream_ref_gt(callable_at&& callable) noexcept
        : state_(const_cast<void*>(static_cast<void const*>(std::addressof(callable)))),
          call_([](void* state, pointer_at bytes, std::size_t length) noexcept -> bool {
              return (*static_cast<std::remove_reference_t<callable_at>*>(state))(bytes, length);
          }) {}

    /// Calls the callable with `bytes` and `length`.
    bool operator()(pointer_at bytes, std::size_t length) const noexcept { return call_(state_, bytes, length); }

  private:
    void* state_;
    bool (*call_)(void*, pointer_at, std::size_t) noexcept;
};

/// Takes bytes that a routine writes: `output(bytes, length)`.
using byte_output_ref_t = byte_stream_ref_gt<void const*>;
/// Fills bytes that a routine reads: `input(buffer, length)`, exactly `length` of them.
using byte_input_ref_t = byte_stream_ref_gt<void*>;

} // namespace ostra::quorvex
