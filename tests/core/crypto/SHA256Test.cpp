#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

#include "core/crypto/Hex.hpp"
#include "core/crypto/SHA256.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

std::string opensslSha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    return hex::encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string randomBytes(std::mt19937& rng, std::size_t size) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(size, '\0');
    for (auto& c : out) {
        c = static_cast<char>(byte(rng));
    }
    return out;
}

TEST(SHA256, MatchesTheStandardsVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LedgerHash::sha256Hex(c.input), c.digest) << c.input.substr(0, 20);
    }
}

// Every length up to five blocks crosses each padding case (the length
// field fitting in the last block or needing one more) and each boundary.
TEST(SHA256, AgreesWithOpenSSLOnEveryLengthUpToFiveBlocks) {
    std::mt19937 rng(20240611);
    for (std::size_t size = 0; size <= 5 * SHA256::kBlockSize + 1; ++size) {
        const std::string input = randomBytes(rng, size);
        ASSERT_EQ(SHA256::hex(input), opensslSha256Hex(input)) << "length " << size;
    }
}

TEST(SHA256, FeedingInPiecesGivesTheOneShotDigest) {
    std::mt19937 rng(7);
    const std::string input = randomBytes(rng, 1000);
    const SHA256::Digest expected = SHA256::digest(input);
    SHA256 hasher;
    for (int round = 0; round < 50; ++round) {
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t piece = std::min<std::size_t>(
                input.size() - at, std::uniform_int_distribution<std::size_t>(0, 130)(rng));
            hasher.update(input.data() + at, piece);
            at += piece;
        }
        // finish() leaves the hasher ready for the next message.
        ASSERT_EQ(hasher.finish(), expected) << "round " << round;
    }
}

TEST(LedgerHash, AcceptsOnlyLowerCaseHashesOfSixtyFourDigits) {
    const std::string good = LedgerHash::sha256Hex("x");
    EXPECT_TRUE(LedgerHash::isSha256Hex(good));
    std::string upper = good;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string& bad : {upper, good.substr(1), good + "0", std::string(64, 'g'), std::string()}) {
        EXPECT_FALSE(LedgerHash::isSha256Hex(bad)) << bad;
    }
}

TEST(Hex, DecodesOnlyEvenLowerCaseText) {
    EXPECT_EQ(hex::decodeLower("00ff7f"), std::string("\x00\xff\x7f", 3));
    EXPECT_EQ(hex::decodeLower(""), std::string());
    for (const char* bad : {"0", "0F", "zz", "0 ", "-1"}) {
        EXPECT_FALSE(hex::decodeLower(bad).has_value()) << bad;
    }
    EXPECT_EQ(hex::encode(std::string("\x00\xab\x10", 3)), "00ab10");
}

}  // namespace
}  // namespace marnow
