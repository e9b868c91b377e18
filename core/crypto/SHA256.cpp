/*
 * Hashes a message of any length in 64-byte blocks. Input first tops up a partly filled buffer,
 * then whole blocks are compressed straight from the caller's memory, and the remainder waits in
 * the buffer. Finishing adds the padding and the length, compresses the last block or two, writes
 * the state out and resets the hasher. Between calls the buffer holds fewer than 64 bytes, which
 * both the top-up and the padding rely on.
 */
#include "core/crypto/SHA256.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto/Hex.hpp"

namespace marnow {
namespace {

// FIPS 180-4, 4.2.2: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes.
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// FIPS 180-4, 5.3.3: the initial hash value.
constexpr std::uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must be from 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value. The callers here pass constants from 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept {
    return (x >> n) | (x << (32 - n));
}

// Built byte by byte, so the result does not depend on the machine's byte order or on the
// alignment of p.
inline std::uint32_t loadBigEndian(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void storeBigEndian(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// The old buffer bytes are left in place; with buffered_ at 0 they are overwritten before they can
// be hashed.
void SHA256::reset() noexcept {
    std::memcpy(state_.data(), kInitialState, sizeof kInitialState);
    buffered_ = 0;
    totalBytes_ = 0;
}

// Reads count * 64 bytes from blocks. The state is worked on in locals and stored back once after
// the last block, so a long run of blocks does not go through the members each time.
void SHA256::compress(const std::uint8_t* blocks, std::size_t count) noexcept {
    std::uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
    std::uint32_t e0 = state_[4], f0 = state_[5], g0 = state_[6], h0 = state_[7];
    std::uint32_t w[16];

    for (; count > 0; --count, blocks += kBlockSize) {
        std::uint32_t a = a0, b = b0, c = c0, d = d0, e = e0, f = f0, g = g0, h = h0;

        // The message schedule is kept as a rolling window of 16 words.
        auto round = [&](int t, std::uint32_t wt) noexcept {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + ch + kRoundConstants[t] + wt;
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + maj;
            // The registers move down by one, and the order matters: each is copied before it is
            // overwritten, and e takes the old d before d changes. t1 and t2 are computed above
            // from the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        };

        for (int t = 0; t < 16; ++t) {
            w[t] = loadBigEndian(blocks + 4 * t);
            round(t, w[t]);
        }
        for (int t = 16; t < 64; ++t) {
            // Slot t & 15 still holds word t - 16, so adding to it in place completes the
            // recurrence. For t = 16, slot 0 holds word 0 and takes in words 1, 9 and 14. The slot
            // must be updated before the round uses it.
            const std::uint32_t w15 = w[(t - 15) & 15];
            const std::uint32_t w2 = w[(t - 2) & 15];
            const std::uint32_t sigma0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
            const std::uint32_t sigma1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
            w[t & 15] += sigma0 + w[(t - 7) & 15] + sigma1;
            round(t, w[t & 15]);
        }

        // The block's result is added to the state it started from, modulo 2^32 through unsigned
        // wrap-around, and becomes the start of the next block.
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
        e0 += e;
        f0 += f;
        g0 += g;
        h0 += h;
    }

    state_ = {a0, b0, c0, d0, e0, f0, g0, h0};
}

// With 60 bytes buffered and 200 arriving, 4 complete the buffer, 192 are compressed directly as
// three blocks and 4 are kept.
void SHA256::update(const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Counts the full size before it is reduced below; finish() needs the length of the whole
    // message.
    totalBytes_ += size;

    if (buffered_ > 0) {
        const std::size_t take = std::min(size, kBlockSize - buffered_);
        std::memcpy(buffer_.data() + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        size -= take;
        // The input ran out before the block was full, so nothing is left for the steps below.
        if (buffered_ < kBlockSize) {
            return;
        }
        compress(buffer_.data(), 1);
        buffered_ = 0;
    }

    const std::size_t whole = size / kBlockSize;
    if (whole > 0) {
        compress(bytes, whole);
        bytes += whole * kBlockSize;
        size -= whole * kBlockSize;
    }
    if (size > 0) {
        std::memcpy(buffer_.data(), bytes, size);
        buffered_ = size;
    }
}

SHA256::Digest SHA256::finish() noexcept {
    // FIPS 180-4, 5.1.1: a one bit, zeros up to 56 bytes mod 64, then the
    // message length in bits as a 64-bit big-endian number.
    const std::uint64_t bitLength = totalBytes_ * 8;
    // There is room for this byte because a full buffer is compressed at once and never left
    // waiting.
    buffer_[buffered_++] = 0x80;
    // The length needs the last 8 bytes of a block. A 55-byte message reaches 56 here and fits in
    // one block; a 56-byte message reaches 57, so this block is filled with zeros and the length
    // goes into a second one.
    if (buffered_ > kBlockSize - 8) {
        std::memset(buffer_.data() + buffered_, 0, kBlockSize - buffered_);
        compress(buffer_.data(), 1);
        buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, kBlockSize - 8 - buffered_);
    storeBigEndian(buffer_.data() + 56, static_cast<std::uint32_t>(bitLength >> 32));
    storeBigEndian(buffer_.data() + 60, static_cast<std::uint32_t>(bitLength));
    compress(buffer_.data(), 1);

    Digest out{};
    for (std::size_t i = 0; i < 8; ++i) {
        storeBigEndian(out.data() + 4 * i, state_[i]);
    }
    // Must come after the state is copied out, since it puts the initial values back.
    reset();
    return out;
}

SHA256::Digest SHA256::digest(std::string_view bytes) noexcept {
    SHA256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string SHA256::hex(std::string_view bytes) {
    const Digest d = digest(bytes);
    // Before "::" the name hex is looked up as a namespace or type, so this reaches the hex
    // namespace and not this function.
    return hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace marnow
