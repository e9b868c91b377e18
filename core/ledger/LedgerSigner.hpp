// LedgerSigner: what makes and checks the signatures of the hash ledger (the
// seal over the whole file and one signature per entry).
//
// sign() gives the signature bytes of a message, or nothing when this process
// has no key it may sign with; verify() tells whether a signature is the
// key's signature of a message. Neither throws: a signer without a usable key
// signs nothing and verifies nothing.
//
// Implementations live in the platform library (HMAC-SHA256 over OpenSSL, the
// root-owned key file, the Keychain key) and must be safe to share between
// threads: every operation is const and may run concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marnow {

class LedgerSigner {
  public:
    virtual ~LedgerSigner() = default;

    // The signature of `message` (raw bytes), or nothing when this signer
    // cannot sign.
    virtual std::optional<std::string> sign(std::string_view message) const = 0;

    // True when `signature` (raw bytes) is this key's signature of `message`.
    virtual bool verify(std::string_view signature, std::string_view message) const = 0;
};

}  // namespace marnow
