// The ledger set-up over a private home's file keychain, and what onboarding
// makes of its outcomes.
#include "MarnowUI/model/LedgerSetup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPromise>

#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowUI/sessions/OnboardingSession.hpp"
#include "MarnowUI/sessions/ReadyFuture.hpp"
#include "tests/platform/keychain/KeychainTestSupport.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

// Gives each test its own home with a file keychain and a separate temporary folder for the key's
// pin file, so no key, pin or ledger carries over from one test to the next.
class LedgerSetupTest : public ::testing::Test {
  protected:
    // Built anew on each call but over the same home and pin folder, so calling set-up twice in
    // one test acts as a second run over the state the first one left.
    LedgerSetupEnvironment environment() const {
        return LedgerSetupEnvironment{
            home_.trusted(), std::nullopt, std::string(KeychainLedgerKey::service),
            LedgerKeyPin(pins_.file("ledger-key.sha256"), ::geteuid(), pins_.path()), home_.app("Marnow")};
    }
    std::string supportDir() const {
        return home_.home() + "/Library/Application Support/com.tandry.quillon";
    }

    // A path that cannot be read gives 0, which matches none of the modes expected here, so a
    // folder that was not made fails the comparison. The mask keeps the set-id and sticky bits, so
    // a stray one would show as well.
    static unsigned modeOf(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }
    // lstat does not follow links, so even a dangling link counts as existing.
    static bool exists(const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }

    marnow::test::KeychainHome home_{"Marnow"};
    marnow::test::TempDir pins_;
};

TEST_F(LedgerSetupTest, AFreshAccountGetsAKeyAPrivateFolderAndAnEmptyLedgerThatVerifies) {
    LedgerSetup::initializeLedger(supportDir(), environment());

    const auto key = KeychainLedgerKey::load(home_.trusted());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), KeychainLedgerKey::kKeySize);
    EXPECT_EQ(modeOf(supportDir()), 0700u);
    EXPECT_EQ(modeOf(home_.home() + "/Library/Application Support"), 0700u)
        << "created parents are private too";

    // The process-wide signer now holds the key: the ledger reads as ok and
    // empty, through it and through a second signer over the same key.
    const auto read = LedgerFile(supportDir()).read();
    ASSERT_TRUE(read.isOk()) << read.stateText();
    EXPECT_TRUE(read.ifOk()->jobs.empty());
    EXPECT_TRUE(read.ifOk()->markers.empty());

    // A second run rewrites nothing: the same key, the same ledger bytes.
    const std::string keychainBefore = marnow::test::readFile(home_.loginPath());
    // Both files are captured as raw bytes, so a rewrite that changed even the formatting of the
    // same content would show.
    const std::string ledgerBefore = marnow::test::readFile(supportDir() + "/ledger.json");
    LedgerSetup::initializeLedger(supportDir(), environment());
    EXPECT_EQ(marnow::test::readFile(home_.loginPath()), keychainBefore);
    EXPECT_EQ(marnow::test::readFile(supportDir() + "/ledger.json"), ledgerBefore);
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), key);
}

TEST_F(LedgerSetupTest, AnExistingFolderKeepsItsMode) {
    ASSERT_EQ(::mkdir((home_.home() + "/Library/Application Support").c_str(), 0755), 0);
    // The umask can take bits away from mkdir's mode; the chmod that follows sets exactly 0750,
    // the value compared after set-up.
    ASSERT_EQ(::mkdir(supportDir().c_str(), 0750), 0);
    ::chmod(supportDir().c_str(), 0750);
    LedgerSetup::initializeLedger(supportDir(), environment());
    EXPECT_EQ(modeOf(supportDir()), 0750u);
    EXPECT_TRUE(LedgerFile(supportDir()).read().isOk());
}

TEST_F(LedgerSetupTest, ADamagedLedgerIsLeftByteIdenticalAndOnboardingSaysWhy) {
    LedgerSetup::initializeLedger(supportDir(), environment());
    const std::string path = supportDir() + "/ledger.json";
    std::string damaged = marnow::test::readFile(path);
    // Flips the lowest bit of the middle byte. The length stays the same, so the file's size
    // cannot give the damage away.
    damaged[damaged.size() / 2] ^= 0x01;
    marnow::test::writeFile(path, damaged);

    // The exception is caught by hand because its text is checked too. Another exception type
    // would leave this block and fail the test.
    try {
        LedgerSetup::initializeLedger(supportDir(), environment());
        ADD_FAILURE() << "a damaged ledger was accepted";
    } catch (const LedgerSetupError& error) {
        const std::string text = error.what();
        // With start position 0, rfind can match only at the beginning, so a result of 0 means
        // "starts with".
        EXPECT_EQ(text.rfind("ledger.json cannot be used (", 0), 0u) << text;
        // The reason between the parentheses is not pinned down; only the words around it are.
        EXPECT_NE(text.find("); nothing was written. If it is damaged, rebuild it with 'marnowctl ledger "
                            "rebuild --yes'"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(marnow::test::readFile(path), damaged);

    // Onboarding runs the same set-up and shows the refusal; step 1 stays open.
    OnboardingSession::Operations operations;
    operations.readAgentStatus = [] { return readyFuture(OnboardingAgentStatus::enabled); };
    // The promise is finished before its future is handed out, so a session that asks for this
    // status has nothing to wait for.
    operations.fdaStatus = [] {
        QPromise<FullDiskAccessStatus> promise;
        promise.start();
        promise.addResult(FullDiskAccessStatus::unknown);
        promise.finish();
        return promise.future();
    };
    // The folder and the environment are captured by value, so the operation owns what it needs
    // when the session runs it later.
    operations.initializeLedger = [dir = supportDir(), environment = environment()] {
        LedgerSetup::initializeLedger(dir, environment);
    };
    OnboardingSession session(supportDir(), operations);
    // The message and the ready flag are looked at only once the step has ended. The set-up's
    // exception arrives as the session's message, behind a prefix of its own.
    ui::test::awaitFuture(session.initializeLedgerStep());
    ASSERT_TRUE(session.messageText().has_value());
    EXPECT_EQ(session.messageText()->rfind("Could not initialize ledger: ledger.json cannot be used (", 0),
              0u)
        << *session.messageText();
    EXPECT_FALSE(session.ledgerReady());
    EXPECT_FALSE(session.isSetupComplete());
    EXPECT_EQ(marnow::test::readFile(path), damaged);
}

TEST_F(LedgerSetupTest, ALedgerSealedUnderAnotherKeyIsRefusedAndLeftAlone) {
    // The ledger has to exist before set-up first runs, so the test makes the folders itself, the
    // parent first because mkdir creates one level at a time.
    ASSERT_EQ(::mkdir((home_.home() + "/Library/Application Support").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(supportDir().c_str(), 0700), 0);
    (void)LedgerFile(supportDir(), std::make_shared<HMACLedgerSigner>(std::string(32, 'o')))
        .update([](HashLedger& ledger) { ledger.record("com.example.a", "bytes"); });
    // This ledger is undamaged, but its seal was made with 32 'o' bytes and not with the key in
    // the keychain.
    const std::string path = supportDir() + "/ledger.json";
    const std::string before = marnow::test::readFile(path);
    try {
        LedgerSetup::initializeLedger(supportDir(), environment());
        ADD_FAILURE() << "a ledger of another key was accepted";
    } catch (const LedgerSetupError& error) {
        // The whole text is compared: a seal that does not verify gets this particular reason.
        EXPECT_EQ(
            std::string(error.what()),
            LedgerSetup::corruptText("its seal does not verify with the ledger key this program can load"));
    }
    EXPECT_EQ(marnow::test::readFile(path), before);
    EXPECT_FALSE(LedgerSetup::isUsable(LedgerFile(supportDir()).read()));
}

// The key item exists before set-up runs, but it was provisioned with only the application "other"
// in its list.
TEST_F(LedgerSetupTest, AKeyItemThatIsNotOursStopsBeforeAnyFolderIsMade) {
    (void)KeychainLedgerKey::provision({home_.app("other")});
    const std::string before = marnow::test::readFile(home_.loginPath());
    try {
        LedgerSetup::initializeLedger(supportDir(), environment());
        ADD_FAILURE() << "a foreign key item was used";
    } catch (const LedgerKeyError& error) {
        // The refusal arrives as the key's own error type, not as a LedgerSetupError, so a caller
        // has to handle both.
        EXPECT_EQ(error, LedgerKeyError::notOurs());
    }
    // Checking the parent folder proves the order: the key is settled before even the first
    // missing level is created.
    EXPECT_FALSE(exists(home_.home() + "/Library/Application Support"));
    EXPECT_EQ(marnow::test::readFile(home_.loginPath()), before);
}

}  // namespace
}  // namespace marnow::ui
