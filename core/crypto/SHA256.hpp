// SHA-256 (FIPS 180-4), computed here without any platform library, so the
// model library can name approved bytes on its own.
//
// `SHA256` is an incremental hasher: feed bytes with update() in pieces of
// any size, then finish() once for the 32-byte digest. The one-shot helpers
// digest() and hex() cover the common case.
//
// A hasher is a plain value that is not shared: use one per thread. The
// static helpers are pure and thread-safe. Nothing here throws except
// hex(), which allocates its result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marnow {

class SHA256 {
  public:
    static constexpr std::size_t kDigestSize = 32;
    static constexpr std::size_t kBlockSize = 64;
    using Digest = std::array<std::uint8_t, kDigestSize>;

    SHA256() noexcept { reset(); }

    // Starts a new message, dropping anything fed so far.
    void reset() noexcept;

    void update(const void* data, std::size_t size) noexcept;
    void update(std::string_view bytes) noexcept { update(bytes.data(), bytes.size()); }

    // The digest of everything fed since the last reset. The hasher is reset
    // afterwards, ready for the next message.
    Digest finish() noexcept;

    static Digest digest(std::string_view bytes) noexcept;
    // The digest as 64 lower-case hexadecimal digits.
    static std::string hex(std::string_view bytes);

  private:
    void compress(const std::uint8_t* blocks, std::size_t count) noexcept;

    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, kBlockSize> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t totalBytes_ = 0;
};

}  // namespace marnow
