#include "MarnowPlatform/approval/Ed25519ApprovalChecker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/crypto/Hex.hpp"
#include "tests/platform/approval/TestEd25519Key.hpp"

namespace marnow {
namespace {

std::string bytes(std::string_view hexText) {
    return *hex::decodeLower(hexText);
}

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
struct Vector {
    const char* name;
    const char* publicKey;
    const char* message;
    const char* signature;
};
const Vector kVectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe2465"
     "5141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb0"
     "0d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc0"
     "27beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce80e2a"
     "9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
     "c138ac17ad9"
     "bef1177331a704"},
};

TEST(Ed25519ApprovalChecker, VerifiesTheRfc8032VectorsAndNothingAltered) {
    for (const Vector& v : kVectors) {
        const auto checker = Ed25519ApprovalChecker::fromHex(v.publicKey);
        ASSERT_TRUE(checker) << v.name;
        const std::string message = bytes(v.message);
        const std::string signature = bytes(v.signature);
        EXPECT_TRUE(checker->verify(signature, message)) << v.name;

        for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
            std::string flipped = signature;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
            EXPECT_FALSE(checker->verify(flipped, message)) << v.name << " signature byte " << at;
        }
        EXPECT_FALSE(checker->verify(signature, message + "x")) << v.name;
        EXPECT_FALSE(checker->verify(signature.substr(0, 63), message)) << v.name;
        EXPECT_FALSE(checker->verify(signature + '\0', message)) << v.name;
        EXPECT_FALSE(checker->verify("", message)) << v.name;
    }
    // A vector's signature under another vector's key.
    const auto other = Ed25519ApprovalChecker::fromHex(kVectors[1].publicKey);
    EXPECT_FALSE(other->verify(bytes(kVectors[0].signature), bytes(kVectors[0].message)));
}

TEST(Ed25519ApprovalChecker, IsMadeOnlyFromA32ByteKey) {
    const std::string key = bytes(kVectors[0].publicKey);
    EXPECT_TRUE(Ed25519ApprovalChecker::fromPublicKey(key));
    EXPECT_FALSE(Ed25519ApprovalChecker::fromPublicKey(key.substr(0, 31)));
    EXPECT_FALSE(Ed25519ApprovalChecker::fromPublicKey(key + '\0'));
    EXPECT_FALSE(Ed25519ApprovalChecker::fromPublicKey(""));
    for (const std::string& text :
         {std::string(), std::string(kVectors[0].publicKey).substr(0, 62), std::string(64, 'D')}) {
        EXPECT_FALSE(Ed25519ApprovalChecker::fromHex(text)) << text;
    }
    // The delivered build carries no approver key.
    EXPECT_FALSE(Ed25519ApprovalChecker::forProduct());
}

TEST(Ed25519ApprovalChecker, OneCheckerServesManyThreadsAtOnce) {
    const test::TestEd25519Key key;
    const auto checker = *Ed25519ApprovalChecker::fromPublicKey(key.publicKey());
    std::vector<std::pair<std::string, std::string>> signedMessages;
    for (int i = 0; i < 32; ++i) {
        const std::string message = "message " + std::to_string(i);
        signedMessages.emplace_back(message, key.sign(message));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const auto& [message, signature] = signedMessages[static_cast<std::size_t>((t + round) % 32)];
                if (!checker.verify(signature, message) || checker.verify(signature, message + "!")) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace marnow
