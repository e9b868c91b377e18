#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "core/crypto/HMAC.hpp"
#include "core/crypto/Hex.hpp"

namespace marnow {
namespace {

std::string tagHex(std::string_view key, std::string_view message) {
    const SHA256::Digest tag = hmacSHA256(key, message);
    return hex::encode(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
}

// The RFC 4231 vectors are checked through HMACLedgerSigner, which is built
// on this function.

// Keys around the block size (63, 64, 65 bytes) and empty inputs are where a
// hand-made HMAC goes wrong; OpenSSL is the reference.
TEST(HMACSHA256, AgreesWithOpenSSLAcrossKeyAndMessageSizes) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255);
    auto random = [&](std::size_t size) {
        std::string out(size, '\0');
        for (auto& c : out) {
            c = static_cast<char>(byte(rng));
        }
        return out;
    };
    for (const std::size_t keySize : {0, 1, 32, 63, 64, 65, 200}) {
        for (const std::size_t messageSize : {0, 1, 55, 56, 64, 1000}) {
            const std::string key = random(keySize);
            const std::string message = random(messageSize);
            unsigned char expected[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            static const unsigned char kNoKey = 0;
            ASSERT_NE(
                HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&kNoKey) : key.data(),
                     static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), expected, &length),
                nullptr);
            EXPECT_EQ(tagHex(key, message),
                      hex::encode(std::string_view(reinterpret_cast<const char*>(expected), length)))
                << "key " << keySize << " message " << messageSize;
        }
    }
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},         {"tag", "tag", true},
        {"tag", "tah", false},  {"tag", "uag", false},
        {"tag", "tags", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

}  // namespace
}  // namespace marnow
