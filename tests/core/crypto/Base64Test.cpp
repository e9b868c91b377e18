#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "core/crypto/Base64.hpp"

namespace marnow {
namespace {

TEST(Base64, MatchesTheRFC4648VectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64::encode(bytes), text);
        EXPECT_EQ(base64::decodeStrict(text), std::string(bytes)) << text;
    }
}

TEST(Base64, EncodesAsOpenSSLDoesAndReadsItsOwnTextBack) {
    std::mt19937 random(20);
    for (int round = 0; round < 200; ++round) {
        std::string bytes(static_cast<std::size_t>(random() % 70), '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random() & 0xff);
        }
        std::string expected(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
        expected.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(base64::encode(bytes), expected);
        EXPECT_EQ(base64::decodeStrict(expected), bytes);
    }
}

TEST(Base64, TheStrictDecoderRefusesEveryOtherForm) {
    const char* refused[] = {
        "Zg",           // padding left out
        "Zg=",          // padding short
        "Zg===",        // too much padding
        "Zh==",         // bits under the padding not zero
        "Zm9=",         // the same with one "="
        "Zm9v\n",       // line break
        "Zm 9v",        // white space
        " Zm9v",        // leading blank
        "Zm9v\r\n",     // CR LF
        "Zg==Zg==",     // padding inside the text
        "Z===",         // a lone digit before padding
        "====",         // padding only
        "Zm-_",         // the URL-safe alphabet
        "Zm9v=",        // a length that is no multiple of four
        "Zm9\xc3\xa9",  // a non-ASCII byte
    };
    for (const char* text : refused) {
        EXPECT_EQ(base64::decodeStrict(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace marnow
