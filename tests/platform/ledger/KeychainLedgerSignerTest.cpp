/*
 * Checks when a ledger signer fetches its key, how often it does so, and which pin states let it
 * sign. Most cases pass in a counting load function, an executable path, the list of accepted
 * executables and a pin file in a temporary folder, then compare signatures with a tag made
 * directly from the same key. The load counter shows that the executable is judged before the key
 * is fetched and that a loaded key is kept. The last two cases use the keychain itself and the
 * signer installed for the whole process.
 */
#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/keychain/KeychainTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

// The pin is judged from a private folder of the test's own user down, so
// these cases need no root; the root-owned checks are LedgerKeyPin's tests.
class KeychainLedgerSignerTest : public ::testing::Test {
  protected:
    LedgerKeyPin pin() const { return LedgerKeyPin(pinPath_, ::geteuid(), pins_.path()); }
    // The pin holds the SHA-256 of the key in hex and a line feed, not the key itself.
    void writePin(std::string_view key) {
        test::writeFile(pinPath_, LedgerHash::sha256Hex(key) + "\n", 0644);
    }

    // The key is captured by value, but the counter through this, so the signers of one test add
    // to the same count and must not outlive the fixture.
    KeychainLedgerSigner::LoadFunction counting(std::optional<std::string> key) {
        return [this, key] {
            ++loads_;
            return key;
        };
    }

    // Declared before pinPath_, whose initializer calls pins_.file(); members are initialized in
    // this order.
    test::TempDir pins_;
    std::string pinPath_ = pins_.file("ledger-key.sha256");
    // Atomic because the load function may run on whichever of several threads gets there first.
    std::atomic<int> loads_{0};
    const std::string key_ = std::string(32, 'k');
    const std::string tag_ = *HMACLedgerSigner(std::string(32, 'k')).sign("m");
    const std::string exe_ = "/usr/bin/true";
};

TEST_F(KeychainLedgerSignerTest, OnlyATrustedRunningExecutableEverLoadsTheKey) {
    const KeychainLedgerSigner noExecutable(counting(key_), std::nullopt, {exe_}, pin());
    const KeychainLedgerSigner untrusted(counting(key_), "/usr/bin/false", {exe_}, pin());
    for (const auto* signer : {&noExecutable, &untrusted}) {
        EXPECT_FALSE(signer->sign("m").has_value());
        EXPECT_FALSE(signer->verify(tag_, "m"));
        EXPECT_EQ(signer->pinState(), LedgerKeyPinState::notChecked);
        EXPECT_EQ(signer->keyFingerprint(), std::nullopt);
    }
    EXPECT_EQ(loads_, 0);

    // The same executable reached through a symbolic link is trusted.
    const std::string link = pins_.file("true-link");
    ASSERT_EQ(::symlink(exe_.c_str(), link.c_str()), 0);
    const KeychainLedgerSigner throughLink(counting(key_), link, {exe_}, pin());
    EXPECT_EQ(throughLink.sign("m"), tag_);
    const KeychainLedgerSigner linkTrusted(counting(key_), exe_, {link}, pin());
    EXPECT_TRUE(linkTrusted.verify(tag_, "m"));
    // One load for each of the two link signers: the sign of the first and the verify of the
    // second.
    EXPECT_EQ(loads_, 2);
}

TEST_F(KeychainLedgerSignerTest, AKeyThatAppearsLaterIsLoadedOnceAndKept) {
    // Captured by reference below, so changing it here changes what the next load finds.
    std::optional<std::string> keychain;
    const KeychainLedgerSigner signer(
        [&] {
            ++loads_;
            return keychain;
        },
        exe_, {exe_}, pin());
    EXPECT_FALSE(signer.sign("m").has_value());
    EXPECT_EQ(signer.pinState(), LedgerKeyPinState::notChecked);
    keychain = key_;  // provisioned in between
    EXPECT_EQ(signer.sign("m"), tag_);
    EXPECT_EQ(signer.pinState(), LedgerKeyPinState::absent);
    EXPECT_EQ(signer.keyFingerprint(),
              LedgerKeyFingerprint(LedgerHash::sha256Hex(key_), LedgerKeyPinState::absent));
    keychain.reset();   // the item is deleted
    writePin("other");  // and a pin is written: neither is seen by this signer
    EXPECT_TRUE(signer.verify(tag_, "m"));
    // The failed sign, the pinState() after it and the sign that found the key make three. A
    // missing key is not remembered, so it is looked for again; a found key is, so the later calls
    // add nothing.
    EXPECT_EQ(loads_, 3);
}

TEST_F(KeychainLedgerSignerTest, SignsOnlyWhenThePinIsAbsentOrMatches) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        LedgerKeyPinState state;
        bool signs;
    };
    const Case cases[] = {
        {"absent", [] {}, LedgerKeyPinState::absent, true},
        {"match", [&] { writePin(key_); }, LedgerKeyPinState::match, true},
        {"mismatch", [&] { writePin("another key"); }, LedgerKeyPinState::mismatch, false},
        {"untrusted", [&] { test::writeFile(pinPath_, "not a fingerprint\n", 0644); },
         LedgerKeyPinState::untrusted, false},
    };
    // Each round starts without a pin file, so a case does not inherit the pin of the one before
    // it.
    for (const auto& c : cases) {
        ::unlink(pinPath_.c_str());
        c.arrange();
        const KeychainLedgerSigner signer(counting(key_), exe_, {exe_}, pin());
        EXPECT_EQ(signer.sign("m").has_value(), c.signs) << c.name;
        EXPECT_EQ(signer.verify(tag_, "m"), c.signs) << c.name;
        EXPECT_EQ(signer.pinState(), c.state) << c.name;
        // The fingerprint is that of the loaded key even when the pin forbids signing, so a
        // mismatch can still be reported.
        EXPECT_EQ(signer.keyFingerprint(), LedgerKeyFingerprint(LedgerHash::sha256Hex(key_), c.state))
            << c.name;
    }
}

TEST_F(KeychainLedgerSignerTest, ConcurrentFirstUsesWaitForOneLoad) {
    const KeychainLedgerSigner signer(counting(key_), exe_, {exe_}, pin());
    std::vector<std::thread> threads;
    std::atomic<int> signatures{0};
    for (int i = 0; i < 8; ++i) {
        // An empty signature compares unequal to tag_, so a thread that got no key while another
        // was loading it would lower the sum below 8.
        threads.emplace_back([&] { signatures += signer.sign("m") == tag_ ? 1 : 0; });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(signatures, 8);
    EXPECT_EQ(loads_, 1);
}

TEST_F(KeychainLedgerSignerTest, SignsWithTheKeychainKeyAndKeepsItAfterTheItemIsDeleted) {
    test::KeychainHome home("marnowd");
    const std::string key = KeychainLedgerKey::provision(home.trusted());
    const auto trusted = home.trusted();
    const KeychainLedgerSigner signer([trusted] { return KeychainLedgerKey::load(trusted); },
                                      home.app("marnowd"), trusted, pin());
    // Computed from the provisioned key without the signer under test, so both comparisons have an
    // independent expected value.
    const auto tag = HMACLedgerSigner(key).sign("m");
    EXPECT_EQ(signer.sign("m"), tag);
    ASSERT_TRUE(KeychainLedgerKey::deleteItem());
    EXPECT_EQ(signer.sign("m"), tag);
}

TEST(KeychainLedgerSignerInstall, InstallsTheProductionSignerProcessWide) {
    // The installation changes state of the whole process, so it happens in a child; the exit
    // code, 1 or 2, tells which check failed.
    const int status = test::runInChild([] {
        const auto signer = installKeychainLedgerSigner();
        if (LedgerSigners::current() != signer) {
            return 1;
        }
        // The test program is none of the installed executables: it never
        // reads the keychain.
        if (signer->sign("m") || signer->pinState() != LedgerKeyPinState::notChecked) {
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    char buffer[4096] = {};
    // readlink() adds no terminating zero: the zeroed buffer and the one byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(KeychainLedgerSigner::currentExecutable(), std::string(buffer));
}

}  // namespace
}  // namespace marnow
