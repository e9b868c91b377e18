// A fresh Ed25519 key pair for tests that play the approver: it signs tokens
// and replies with the private key, and hands out the raw public key that
// the product's checker is made from. Generated through OpenSSL each time;
// never written anywhere unless a test asks for the PEM file.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marnow::test {

class TestEd25519Key {
  public:
    TestEd25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
        if (!key_) {
            throw std::runtime_error("cannot generate an Ed25519 key");
        }
    }

    // The raw 32-byte public key.
    std::string publicKey() const {
        std::string out(32, '\0');
        std::size_t size = out.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &size) !=
                1 ||
            size != 32) {
            throw std::runtime_error("cannot read the public key");
        }
        return out;
    }

    // The 64-byte signature of `message`.
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::string out(64, '\0');
        std::size_t size = out.size();
        static const unsigned char kEmpty = 0;
        const auto* bytes =
            message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, bytes,
                           message.size()) != 1 ||
            size != 64) {
            throw std::runtime_error("cannot sign");
        }
        return out;
    }

    // A signing function for ApproverReply::encodedSigned.
    auto signer() const {
        return [this](std::string_view message) -> std::optional<std::string> { return sign(message); };
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace marnow::test
