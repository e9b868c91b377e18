#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "core/ledger/LedgerHash.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

TEST(LedgerKeyPin, ProductionPinIsTheRealUsersRootOwnedPinUnderTheMachineSupportFolder) {
    const auto& pin = LedgerKeyPin::production();
    EXPECT_EQ(pin.path, "/Library/Application Support/com.tandry.quillon/pins/ledger-key-" +
                            std::to_string(::getuid()) + ".sha256");
    EXPECT_EQ(pin.ownerUid, 0u);
    EXPECT_EQ(pin.stopAt, "/");
    EXPECT_EQ(pin, LedgerKeyPin::forUser(::getuid()));
    EXPECT_EQ(LedgerKeyPin::forUser(1001).path,
              "/Library/Application Support/com.tandry.quillon/pins/ledger-key-1001.sha256");
    EXPECT_EQ(LedgerKeyPin::fingerprint("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Every check runs in a root-owned scratch folder, judged from there down.
class LedgerKeyPinFile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "judging root-owned files needs root";
        }
        scratch_ = std::make_unique<test::RootOwnedScratch>();
        pins_ = scratch_->file("pins");
        path_ = pins_ + "/ledger-key.sha256";
    }
    LedgerKeyPin pin() const { return LedgerKeyPin(path_, 0, scratch_->path()); }

    std::unique_ptr<test::RootOwnedScratch> scratch_;
    std::string pins_;
    std::string path_;
    const std::string key_ = std::string(32, '\x42');
    const std::string fingerprint_ = LedgerHash::sha256Hex(std::string(32, '\x42'));
};

TEST_F(LedgerKeyPinFile, StatesFromTheFileAndItsFolders) {
    std::string upper = fingerprint_;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    const std::string otherKey = LedgerHash::sha256Hex("another key");
    const std::string elsewhere = scratch_->file("elsewhere");
    const auto writePin = [&](std::string_view text, unsigned mode = 0644) {
        test::writeFile(path_, text, mode);
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        LedgerKeyPinState state;
    };
    const Case cases[] = {
        {"no pins folder", [&] { test::removeTree(pins_); }, LedgerKeyPinState::absent},
        {"no pin file", [] {}, LedgerKeyPinState::absent},
        {"fingerprint and newline", [&] { writePin(fingerprint_ + "\n"); }, LedgerKeyPinState::match},
        {"fingerprint without newline", [&] { writePin(fingerprint_); }, LedgerKeyPinState::match},
        {"another key's fingerprint", [&] { writePin(otherKey + "\n"); }, LedgerKeyPinState::mismatch},
        {"upper case", [&] { writePin(upper + "\n"); }, LedgerKeyPinState::untrusted},
        {"two newlines", [&] { writePin(fingerprint_ + "\n\n"); }, LedgerKeyPinState::untrusted},
        {"one digit short", [&] { writePin(fingerprint_.substr(1) + "\n"); }, LedgerKeyPinState::untrusted},
        {"carriage return", [&] { writePin(fingerprint_ + "\r\n"); }, LedgerKeyPinState::untrusted},
        {"empty", [&] { writePin(""); }, LedgerKeyPinState::untrusted},
        {"writable by group", [&] { writePin(fingerprint_ + "\n", 0664); }, LedgerKeyPinState::untrusted},
        {"owned by another user",
         [&] {
             writePin(fingerprint_ + "\n");
             ASSERT_EQ(::chown(path_.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         LedgerKeyPinState::untrusted},
        {"folder writable by other",
         [&] {
             writePin(fingerprint_ + "\n");
             ASSERT_EQ(::chmod(pins_.c_str(), 0757), 0);
         },
         LedgerKeyPinState::untrusted},
        {"symbolic link to a good pin",
         [&] {
             test::writeFile(elsewhere, fingerprint_ + "\n", 0644);
             ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0);
         },
         LedgerKeyPinState::untrusted},
        {"a folder in its place", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0); },
         LedgerKeyPinState::untrusted},
        {"a fifo in its place", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0); },
         LedgerKeyPinState::untrusted},
    };
    for (const auto& c : cases) {
        test::removeTree(pins_);
        test::removeTree(elsewhere);
        ASSERT_EQ(::mkdir(pins_.c_str(), 0755), 0);
        c.arrange();
        EXPECT_EQ(rawValue(pin().check(key_)), rawValue(c.state)) << c.name;
    }
}

}  // namespace
}  // namespace marnow
