// Ed25519ApprovalChecker: verifies the approver's Ed25519 signatures (RFC
// 8032, pure Ed25519) of approval tokens and approver replies, through
// OpenSSL 3 (EVP_PKEY_ED25519).
//
// Made from the 32-byte raw public key; fromPublicKey() gives nothing for
// any other length or a key OpenSSL refuses. forProduct() reads the key the
// build carries (Product::approvalPublicKeyHex) through
// ApprovalTokens::publicKey(hex:); with the delivered empty key there is no
// checker, and the token path of approval stays closed.
//
// A checker is an immutable value: copies share one OpenSSL key object, and
// verify() may run on any number of threads at once (each call makes its own
// digest context). verify() never throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/approval/ApprovalToken.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace marnow {

class Ed25519ApprovalChecker final : public ApprovalSignatureChecker {
  public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t signatureSize = 64;

    // A checker over a raw 32-byte Ed25519 public key, or nothing.
    static std::optional<Ed25519ApprovalChecker> fromPublicKey(std::string_view publicKey);

    // ApprovalTokens::publicKey(hex) followed by fromPublicKey(): nothing for
    // a text that is not 64 lower-case hexadecimal digits of a usable key.
    static std::optional<Ed25519ApprovalChecker> fromHex(std::string_view publicKeyHex);

    // The checker over the approver key the build carries, or nothing when
    // the build carries none.
    static std::optional<Ed25519ApprovalChecker> forProduct();

    // The raw 32-byte public key.
    const std::string& key() const noexcept { return key_; }

    // True when `signature` is a valid 64-byte Ed25519 signature of `message`
    // under key(). A signature of another length is false.
    bool verify(std::string_view signature, std::string_view message) const noexcept override;

    friend bool operator==(const Ed25519ApprovalChecker& a, const Ed25519ApprovalChecker& b) noexcept {
        return a.key_ == b.key_;
    }

  private:
    Ed25519ApprovalChecker(std::string key, std::shared_ptr<EVP_PKEY> pkey)
        : key_(std::move(key)), pkey_(std::move(pkey)) {}

    std::string key_;
    std::shared_ptr<EVP_PKEY> pkey_;
};

}  // namespace marnow
