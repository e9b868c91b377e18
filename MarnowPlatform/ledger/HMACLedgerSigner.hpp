// HMACLedgerSigner: HMAC-SHA256 (RFC 2104) under a symmetric key, the working
// part of every ledger signer that can sign. The ledger keys are 32 bytes;
// other lengths are accepted as HMAC defines them.
//
// sign() always gives the 32-byte tag; verify() recomputes it and compares in
// constant time (a signature of any other length is false). Computed on the
// model library's own SHA-256, so checking the ledger never initialises
// OpenSSL's algorithm tables in the daemon. The key is wiped from memory when
// the signer goes away and is never logged or shown.
//
// Immutable after construction; share it freely between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ledger/LedgerSigner.hpp"

namespace marnow {

class HMACLedgerSigner final : public LedgerSigner {
  public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kTagSize = 32;

    explicit HMACLedgerSigner(std::string_view key);
    HMACLedgerSigner(const HMACLedgerSigner& other) : HMACLedgerSigner(std::string_view(other.key_)) {}
    HMACLedgerSigner& operator=(const HMACLedgerSigner&) = delete;
    ~HMACLedgerSigner() override;

    std::optional<std::string> sign(std::string_view message) const override;
    bool verify(std::string_view signature, std::string_view message) const override;

    // The HMAC-SHA256 tag of `message` under `key` (32 bytes).
    static std::string tag(std::string_view key, std::string_view message);

  private:
    std::string key_;
};

}  // namespace marnow
