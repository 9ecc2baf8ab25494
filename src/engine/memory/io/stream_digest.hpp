#pragma once

#include <cstddef>
#include <cstdint>

namespace ostra::quorvex {

/// The XXH64 hash (Yann Collet's xxHash, 64-bit variant, seed 0) of a byte
/// stream fed in pieces of any size: the value is the same however the
/// stream is cut. Fast enough to run beside every save and load (several
/// bytes per cycle), and it finds accidental damage (changed, lost or added
/// bytes) with a miss chance of 2^-64; it is no defence against someone who
/// rewrites the file and its digest together.
class stream_digest_t {
  public:
    stream_digest_t() noexcept;

    /// Feeds `length` bytes at `data`; a length of 0 changes nothing.
    void update(void const* data, std::size_t length) noexcept;
    /// The hash of every byte fed so far; feeding may go on afterwards.
    std::uint64_t value() const noexcept;
    /// The number of bytes fed so far.
    std::uint64_t bytes() const noexcept { return total_bytes_; }

  private:
    /// The four lanes of whole 32-byte stripes.
    std::uint64_t lanes_[4];
    /// Bytes of an unfinished stripe.
    unsigned char pending_[32];
    std::size_t pending_bytes_ = 0;
    std::uint64_t total_bytes_ = 0;
};

} // namespace ostra::quorvex
