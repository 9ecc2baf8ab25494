/*
 * Computes a 64-bit hash incrementally. Input is cut into 32-byte stripes that advance four lanes,
 * and a stripe left incomplete by one update waits in the pending buffer for the next. Reading the
 * value folds lanes, total length and pending bytes into a local hash, so the running state stays
 * untouched.
 */
#include "engine/memory/io/stream_digest.hpp"

#include <cstring>

namespace ostra::quorvex {
namespace {

constexpr std::uint64_t prime_1_ = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t prime_2_ = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t prime_3_ = 0x165667B19E3779F9ull;
constexpr std::uint64_t prime_4_ = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t prime_5_ = 0x27D4EB2F165667C5ull;

// `bits` must lie in 1 to 63, since a shift by 64 would be undefined.
std::uint64_t rotate_left_(std::uint64_t value, int bits) noexcept { return value << bits | value >> (64 - bits); }

/// The hash is defined over little-endian words, whatever the processor.
template <typename word_at> word_at load_little_(unsigned char const* bytes) noexcept {
    word_at value;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&value, bytes, sizeof(value));
#else
    value = 0;
    // Starts from the last byte, the most significant one, so that the first ends up lowest: bytes
    // 01 02 give 0x0201.
    for (int i = sizeof(value) - 1; i >= 0; --i)
        value = static_cast<word_at>(value << 8 | bytes[i]);
#endif
    return value;
}

std::uint64_t load_64_(unsigned char const* bytes) noexcept { return load_little_<std::uint64_t>(bytes); }
std::uint32_t load_32_(unsigned char const* bytes) noexcept { return load_little_<std::uint32_t>(bytes); }

std::uint64_t round_(std::uint64_t lane, std::uint64_t input) noexcept {
    lane += input * prime_2_;
    lane = rotate_left_(lane, 31);
    return lane * prime_1_;
}

std::uint64_t merge_(std::uint64_t hash, std::uint64_t lane) noexcept {
    hash ^= round_(0, lane);
    return hash * prime_1_ + prime_4_;
}

void stripe_(std::uint64_t* lanes, unsigned char const* stripe) noexcept {
    for (int i = 0; i != 4; ++i)
        lanes[i] = round_(lanes[i], load_64_(stripe + 8 * i));
}

} // namespace

// Starting lanes for seed 0; the sums and the subtraction wrap modulo 2^64 as the hash requires.
stream_digest_t::stream_digest_t() noexcept
    : lanes_{prime_1_ + prime_2_, prime_2_, 0, 0 - prime_1_}, pending_{} {}

void stream_digest_t::update(void const* data, std::size_t length) noexcept {
    if (length == 0)
        return;
    unsigned char const* bytes = static_cast<unsigned char const*>(data);
    total_bytes_ += length;
    if (pending_bytes_ != 0) {
        // Tops up the waiting stripe first, to keep stripe boundaries independent of how the input
        // is cut: with 20 bytes pending, an update of 50 gives 12 here, then one whole stripe, and
        // leaves 6 pending.
        std::size_t const taken = length < 32 - pending_bytes_ ? length : 32 - pending_bytes_;
        std::memcpy(pending_ + pending_bytes_, bytes, taken);
        pending_bytes_ += taken;
        bytes += taken;
        length -= taken;
        if (pending_bytes_ != 32)
            return;
        stripe_(lanes_, pending_);
        pending_bytes_ = 0;
    }
    for (; length >= 32; bytes += 32, length -= 32)
        stripe_(lanes_, bytes);
    // Fewer than 32 bytes remain here and the buffer is empty, so they always fit.
    std::memcpy(pending_, bytes, length);
    pending_bytes_ = length;
}

std::uint64_t stream_digest_t::value() const noexcept {
    std::uint64_t hash;
    // Below 32 bytes no stripe has ever run and the lanes hold only their starting values, so they
    // are left out.
    if (total_bytes_ >= 32) {
        hash = rotate_left_(lanes_[0], 1) + rotate_left_(lanes_[1], 7) + rotate_left_(lanes_[2], 12) +
               rotate_left_(lanes_[3], 18);
        for (std::uint64_t lane : lanes_)
            hash = merge_(hash, lane);
    } else {
        hash = prime_5_;
    }
    hash += total_bytes_;

    unsigned char const* tail = pending_;
    std::size_t left = pending_bytes_;
    // The tail goes in steps of 8, 4 and 1 bytes: after 45 bytes, 13 are pending and take one step
    // of each.
    for (; left >= 8; tail += 8, left -= 8) {
        hash ^= round_(0, load_64_(tail));
        hash = rotate_left_(hash, 27) * prime_1_ + prime_4_;
    }
    if (left >= 4) {
        hash ^= static_cast<std::uint64_t>(load_32_(tail)) * prime_1_;
        hash = rotate_left_(hash, 23) * prime_2_ + prime_3_;
        tail += 4;
        left -= 4;
    }
    for (; left != 0; ++tail, --left) {
        hash ^= *tail * prime_5_;
        hash = rotate_left_(hash, 11) * prime_1_;
    }
    // Final mixing, which lets high bits affect low ones.
    hash ^= hash >> 33;
    hash *= prime_2_;
    hash ^= hash >> 29;
    hash *= prime_3_;
    hash ^= hash >> 32;
    return hash;
}

} // namespace ostra::quorvex
