#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"
#include "MarnowPlatform/ledger/RootOwnedLedgerSigner.hpp"
#include "MarnowPlatform/ledger/UnavailableLedgerSigner.hpp"
#include "core/crypto/Hex.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

std::string bytesOf(std::string_view hexText) {
    return *hex::decodeLower(hexText);
}

TEST(HMACLedgerSigner, MatchesTheRFC4231Vectors) {
    struct Case {
        std::string key;
        std::string data;
        const char* tag;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {bytesOf("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        const HMACLedgerSigner signer(c.key);
        const auto tag = signer.sign(c.data);
        ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(hex::encode(*tag), c.tag) << c.data.substr(0, 16);
        EXPECT_TRUE(signer.verify(bytesOf(c.tag), c.data));
    }
    // Test case 5 checks a tag truncated to 128 bits: its prefix.
    const auto truncated = HMACLedgerSigner(std::string(20, '\x0c')).sign("Test With Truncation");
    EXPECT_EQ(hex::encode(*truncated).substr(0, 32), "a3b6167473100ee06e0c796c2955552b");
}

TEST(HMACLedgerSigner, VerifiesOnlyTheWholeTagOfTheSameKeyAndMessage) {
    const HMACLedgerSigner signer(std::string(32, 'k'));
    const std::string tag = *signer.sign("message");
    EXPECT_TRUE(signer.verify(tag, "message"));
    EXPECT_FALSE(signer.verify(tag, "messagf"));
    EXPECT_FALSE(HMACLedgerSigner(std::string(32, 'j')).verify(tag, "message"));
    EXPECT_FALSE(signer.verify(tag.substr(0, 31), "message"));
    EXPECT_FALSE(signer.verify(tag + "x", "message"));
    EXPECT_FALSE(signer.verify("", "message"));
    std::string flipped = tag;
    flipped[31] = static_cast<char>(flipped[31] ^ 1);
    EXPECT_FALSE(signer.verify(flipped, "message"));
    const HMACLedgerSigner copy(signer);
    EXPECT_TRUE(copy.verify(tag, "message"));

    const UnavailableLedgerSigner unavailable;
    EXPECT_FALSE(unavailable.sign("message").has_value());
    EXPECT_FALSE(unavailable.verify(tag, "message"));
}

TEST(LedgerSignerRegistry, ChoosesTheInstalledSignerThenTheTestKeyThenNone) {
    LedgerSignerRegistry registry;
    // Nothing installed, no test harness: a signer that cannot sign.
    EXPECT_FALSE(registry.current()->sign("m").has_value());

    registry.installTestHarness();
    const auto first = registry.current();
    const auto second = registry.current();
    const auto tag = first->sign("m");
    ASSERT_TRUE(tag.has_value());
    EXPECT_TRUE(second->verify(*tag, "m"));  // one random key for the process

    const auto installed = std::make_shared<HMACLedgerSigner>(std::string(32, 'a'));
    registry.install(installed);
    EXPECT_EQ(registry.current(), installed);
    const auto replacement = std::make_shared<HMACLedgerSigner>(std::string(32, 'b'));
    registry.install(replacement);
    EXPECT_EQ(registry.current(), replacement);
    registry.install(nullptr);  // ignored: an installed signer cannot be removed
    EXPECT_EQ(registry.current(), replacement);

    // Another harness's key is another key.
    LedgerSignerRegistry other;
    other.installTestHarness();
    EXPECT_FALSE(other.current()->verify(*tag, "m"));
}

TEST(LedgerSigners, TheProcessWideSignerIsInstalledOnce) {
    // In a child, so this program's own state stays untouched.
    const int status = test::runInChild([] {
        if (LedgerSigners::current()->sign("m")) {
            return 1;
        }
        const auto signer = std::make_shared<HMACLedgerSigner>(std::string(32, 'a'));
        LedgerSigners::install(signer);
        return LedgerSigners::current() == signer ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

// The root-owned key file: every check it must pass.
class RootOwnedKey : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "judging root-owned files needs root";
        }
        scratch_ = std::make_unique<test::RootOwnedScratch>();
        folder_ = scratch_->file("data");
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
        keyPath_ = folder_ + "/ledger-key";
    }
    void writeKey(std::string_view bytes, mode_t mode = 0600) { test::writeFile(keyPath_, bytes, mode); }

    std::unique_ptr<test::RootOwnedScratch> scratch_;
    std::string folder_;
    std::string keyPath_;
    const std::string key_ = std::string(32, '\x5a');
};

TEST_F(RootOwnedKey, SignsWithAKeyFileThatPassesEveryCheck) {
    writeKey(key_);
    const RootOwnedLedgerSigner signer(keyPath_);
    EXPECT_EQ(signer.keyProblem(), std::nullopt);
    EXPECT_EQ(signer.sign("m"), HMACLedgerSigner(key_).sign("m"));
    EXPECT_TRUE(signer.verify(*HMACLedgerSigner(key_).sign("m"), "m"));

    // Loaded once: a later change of the file is not seen by this signer.
    writeKey(std::string(32, 'x'));
    EXPECT_EQ(signer.sign("m"), HMACLedgerSigner(key_).sign("m"));
}

TEST_F(RootOwnedKey, AnUnsafeOrMalformedKeyFileSignsNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string problem;  // the start of keyProblem()
    };
    const std::string other = scratch_->file("other-key");
    const Case cases[] = {
        {"missing", [] {}, keyPath_ + " is missing"},
        {"short", [&] { writeKey(key_.substr(1)); }, keyPath_ + " holds 31 bytes, not 32"},
        {"long", [&] { writeKey(key_ + "x"); }, keyPath_ + " holds 33 bytes, not 32"},
        {"readable by others", [&] { writeKey(key_, 0644); }, keyPath_ + " has mode 0644, not 0600"},
        {"read-only", [&] { writeKey(key_, 0400); }, keyPath_ + " has mode 0400, not 0600"},
        {"owned by another user",
         [&] {
             writeKey(key_);
             ASSERT_EQ(::chown(keyPath_.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         keyPath_ + " is owned by uid 65534, not 0"},
        {"symbolic link",
         [&] {
             test::writeFile(other, key_, 0600);
             ASSERT_EQ(::symlink(other.c_str(), keyPath_.c_str()), 0);
         },
         "cannot open " + keyPath_ + " without following a symlink: " + errnoText(ELOOP)},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(keyPath_.c_str(), 0600), 0); },
         keyPath_ + " is not a regular file or directory"},
        {"folder", [&] { ASSERT_EQ(::mkdir(keyPath_.c_str(), 0700), 0); },
         keyPath_ + " is not a regular file"},
        {"folder writable by others",
         [&] {
             writeKey(key_);
             ASSERT_EQ(::chmod(folder_.c_str(), 0757), 0);
         },
         folder_ + " is writable by group or other"},
        {"folder owned by another user",
         [&] {
             writeKey(key_);
             ASSERT_EQ(::chown(folder_.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         folder_ + " is owned by uid 65534, not 0"},
        {"a folder further up writable by group",
         [&] {
             writeKey(key_);
             ASSERT_EQ(::chmod(scratch_->path().c_str(), 0775), 0);
         },
         scratch_->path() + " is writable by group or other"},
        {"missing folder", [&] { test::removeTree(folder_); }, folder_ + " is missing"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(scratch_->path().c_str(), 0755), 0);
        test::removeTree(folder_);
        test::removeTree(other);
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
        c.arrange();
        const RootOwnedLedgerSigner signer(keyPath_);
        EXPECT_FALSE(signer.sign("m").has_value()) << c.name;
        EXPECT_FALSE(signer.verify(*HMACLedgerSigner(key_).sign("m"), "m")) << c.name;
        EXPECT_EQ(signer.keyProblem().value_or(""), c.problem) << c.name;
    }
}

TEST_F(RootOwnedKey, AFolderReachedThroughASymbolicLinkIsRefused) {
    writeKey(key_);
    const std::string link = scratch_->file("link");
    ASSERT_EQ(::symlink(folder_.c_str(), link.c_str()), 0);
    const RootOwnedLedgerSigner signer(link + "/ledger-key");
    EXPECT_FALSE(signer.sign("m").has_value());
    EXPECT_TRUE(
        signer.keyProblem().value_or("").starts_with("cannot open " + link + " without following a symlink"))
        << *signer.keyProblem();
}

TEST_F(RootOwnedKey, AKeyCreatedLaterIsUsedFromThenOnAndNeverReplaced) {
    const RootOwnedLedgerSigner signer(keyPath_);
    EXPECT_FALSE(signer.sign("m").has_value());

    EXPECT_TRUE(RootOwnedLedgerSigner::createKeyFile(keyPath_));
    struct stat info {};
    ASSERT_EQ(::stat(keyPath_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    const std::string key = test::readFile(keyPath_);

    EXPECT_FALSE(RootOwnedLedgerSigner::createKeyFile(keyPath_));  // the existing key stays
    EXPECT_EQ(test::readFile(keyPath_), key);
    EXPECT_EQ(signer.sign("m"), HMACLedgerSigner(key).sign("m"));

    // Nothing but the key file is left in the folder.
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) {
        ++count;
    }
    EXPECT_EQ(count, 1);
}

TEST(RootOwnedLedgerSigner, ConstructionTakesNothingAndNeverFails) {
    const RootOwnedLedgerSigner signer;
    EXPECT_EQ(signer.keyPath(), "/Library/Application Support/com.tandry.quillon/ledger-key");
    const auto withKey = RootOwnedLedgerSigner::withKey(std::string(32, 'q'));
    EXPECT_EQ(withKey->sign("m"), HMACLedgerSigner(std::string(32, 'q')).sign("m"));
    EXPECT_EQ(withKey->keyProblem(), std::nullopt);
}

}  // namespace
}  // namespace marnow
