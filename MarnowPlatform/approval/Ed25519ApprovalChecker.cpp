#include "MarnowPlatform/approval/Ed25519ApprovalChecker.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/Product.hpp"

namespace marnow {
namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::optional<Ed25519ApprovalChecker> Ed25519ApprovalChecker::fromPublicKey(std::string_view publicKey) {
    if (publicKey.size() != keySize) {
        return std::nullopt;
    }
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()),
                                                publicKey.size());
    if (raw == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Ed25519ApprovalChecker(std::string(publicKey), std::shared_ptr<EVP_PKEY>(raw, &EVP_PKEY_free));
}

std::optional<Ed25519ApprovalChecker> Ed25519ApprovalChecker::fromHex(std::string_view publicKeyHex) {
    const auto key = ApprovalTokens::publicKey(publicKeyHex);
    if (!key) {
        return std::nullopt;
    }
    return fromPublicKey(*key);
}

std::optional<Ed25519ApprovalChecker> Ed25519ApprovalChecker::forProduct() {
    return fromHex(Product::approvalPublicKeyHex);
}

bool Ed25519ApprovalChecker::verify(std::string_view signature, std::string_view message) const noexcept {
    if (signature.size() != signatureSize || !pkey_) {
        return false;
    }
    const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1) {
        return false;
    }
    // Pure Ed25519 is one-shot: the whole message in one call. OpenSSL wants
    // a non-null pointer even for an empty message.
    static const unsigned char kEmpty = 0;
    const auto* bytes = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
    const bool valid = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                        signature.size(), bytes, message.size()) == 1;
    if (!valid) {
        ERR_clear_error();  // a bad signature is an answer, not an error to leave queued
    }
    return valid;
}

}  // namespace marnow
