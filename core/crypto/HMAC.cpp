/*
 * Computes a keyed tag with two SHA-256 passes and compares texts without stopping at the first
 * difference. The key is first brought to exactly one hash block, and that block, masked in two
 * ways, opens the inner and the outer pass. The inner digest is the outer pass's message.
 */
#include "core/crypto/HMAC.hpp"

#include <array>
#include <cstdint>

namespace marnow {

SHA256::Digest hmacSHA256(std::string_view key, std::string_view message) noexcept {
    std::array<std::uint8_t, SHA256::kBlockSize> block{};
    // A key of exactly 64 bytes is used as it is; one of 65 bytes becomes its 32-byte digest
    // followed by 32 zeros.
    if (key.size() > block.size()) {
        const SHA256::Digest hashed = SHA256::digest(key);
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, SHA256::kBlockSize> pad{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        pad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36U);
    }
    SHA256 inner;
    inner.update(pad.data(), pad.size());
    inner.update(message);
    const SHA256::Digest innerDigest = inner.finish();
    for (std::size_t i = 0; i < block.size(); ++i) {
        pad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5cU);
    }
    SHA256 outer;
    outer.update(pad.data(), pad.size());
    outer.update(innerDigest.data(), innerDigest.size());
    const SHA256::Digest tag = outer.finish();
    // The padded key is a copy of the secret; do not leave it on the stack.
    volatile std::uint8_t* wipe = block.data();
    for (std::size_t i = 0; i < block.size(); ++i) {
        wipe[i] = 0;
    }
    // The pad still holds the key block under a fixed mask, which is as telling as the key itself.
    wipe = pad.data();
    for (std::size_t i = 0; i < pad.size(); ++i) {
        wipe[i] = 0;
    }
    return tag;
}

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences are only ever added, so a later matching byte cannot hide an earlier
        // mismatch.
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    }
    return difference == 0;
}

}  // namespace marnow
