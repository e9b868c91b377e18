// A stand-in for the approver's signatures in model tests: the "signature" of
// a message is its SHA-256 digest followed by the digest of that digest, 64
// bytes like an Ed25519 signature. It binds a signature to the exact bytes
// signed, which is all the model code relies on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/approval/ApprovalToken.hpp"
#include "core/crypto/SHA256.hpp"

namespace marnow::test {

inline std::string hashSignature(std::string_view message) {
    const auto digest = SHA256::digest(message);
    std::string signature(reinterpret_cast<const char*>(digest.data()), digest.size());
    const auto second = SHA256::digest(signature);
    signature.append(reinterpret_cast<const char*>(second.data()), second.size());
    return signature;
}

class HashSignatureChecker final : public ApprovalSignatureChecker {
  public:
    bool verify(std::string_view signature, std::string_view message) const noexcept override {
        try {
            return signature == hashSignature(message);
        } catch (...) {
            return false;
        }
    }
};

}  // namespace marnow::test
