#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace marnow {
namespace {

// The HMAC algorithm is fetched once for the process; EVP_MAC objects are
// reference counted and safe to use from many threads.
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (algorithm == nullptr) {
        throw std::runtime_error("OpenSSL offers no HMAC");
    }
    return algorithm;
}

struct MacContextFree {
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

HMACLedgerSigner::HMACLedgerSigner(std::string_view key) : key_(key) {}

HMACLedgerSigner::~HMACLedgerSigner() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

std::string HMACLedgerSigner::tag(std::string_view key, std::string_view message) {
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) {
        throw std::runtime_error("cannot make an HMAC context");
    }
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal HMAC, but OpenSSL wants a non-null pointer.
    static const unsigned char kNoKey = 0;
    const auto* keyBytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    std::string out(kTagSize, '\0');
    std::size_t outLength = 0;
    if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1 ||
        EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength, out.size()) != 1 ||
        outLength != kTagSize) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

std::optional<std::string> HMACLedgerSigner::sign(std::string_view message) const {
    try {
        return tag(key_, message);
    } catch (const std::exception&) {
        return std::nullopt;  // a signer never throws: it cannot sign
    }
}

bool HMACLedgerSigner::verify(std::string_view signature, std::string_view message) const {
    if (signature.size() != kTagSize) {
        return false;
    }
    const auto expected = sign(message);
    return expected && CRYPTO_memcmp(expected->data(), signature.data(), kTagSize) == 0;
}

}  // namespace marnow
