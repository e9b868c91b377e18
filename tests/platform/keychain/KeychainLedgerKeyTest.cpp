/*
 * Tests how the ledger key is found, stored, replaced and deleted in the login keychain of a
 * temporary home. The outcome hangs on a lookup that weighs the item's access list and data
 * length: an absent item lets provision store a new key, one that is ours is returned or replaced,
 * and a foreign or unreadable one makes load return nothing and provision throw. Tests play
 * different programs by changing the caller, and compare the keychain file's bytes before and
 * after where nothing may be written. The later tests cover programs that are not installed yet
 * and the choice of login keychain.
 */
#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "tests/platform/keychain/KeychainTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Kind = KeychainLedgerKey::Lookup::Kind;
const std::string kService(KeychainLedgerKey::service);
const std::string kAccount(KeychainLedgerKey::account);

// Hands the error back as a value so that it can be compared. Errors of other types pass through.
// If the body does not throw, a failure is recorded and the result is an alreadyPresent error,
// which no test here expects, so the comparison fails as well.
LedgerKeyError thrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const LedgerKeyError& error) {
        return error;
    }
    ADD_FAILURE() << "no LedgerKeyError was thrown";
    return LedgerKeyError::alreadyPresent("nothing thrown");
}

class KeychainLedgerKeyTest : public ::testing::Test {
  protected:
    Kind classify() { return KeychainLedgerKey::lookup(home_.trusted(), home_.loginRef(), kService).kind(); }
    // Stores an item directly under the real key's service and account, going round provision, so
    // that a test can choose any data and access list.
    void plant(std::string data, KeychainAccess access) {
        ASSERT_EQ(home_.login().add({kService, kAccount, "planted", std::move(data), std::move(access)}), 0);
    }

    test::KeychainHome home_;
};

TEST_F(KeychainLedgerKeyTest, FirstRunProvisionsAKeyThatIsFoundAgainWithoutAWrite) {
    EXPECT_EQ(classify(), Kind::absent);
    EXPECT_TRUE(KeychainLedgerKey::isAbsent(home_.trusted()));
    // Loading only looks: it returns nothing and does not create the missing key.
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), std::nullopt);

    const std::string key = KeychainLedgerKey::provision(home_.trusted());
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(classify(), Kind::ours);
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), key);
    EXPECT_FALSE(KeychainLedgerKey::isAbsent(home_.trusted()));

    GenericPasswordItem item;
    ASSERT_EQ(home_.login().copyItem(kService, kAccount, item), 0);
    EXPECT_EQ(item.label, "Marnow ledger key");
    EXPECT_EQ(item.access, KeychainAccess::trusting("Marnow ledger key", home_.trusted()));

    // The whole file is compared, so even a rewrite of the same key in another form would show.
    const std::string before = test::readFile(home_.loginPath());
    EXPECT_EQ(KeychainLedgerKey::provision(home_.trusted()), key);
    EXPECT_EQ(test::readFile(home_.loginPath()), before) << "a second provision writes nothing";

    // Trusted paths are compared once symbolic links are resolved.
    const std::string link = home_.home() + "/marnowd-link";
    // The stored list names the real marnowd, while the list given to load names the link; both
    // resolve to the same file, so the item still counts as ours.
    ASSERT_EQ(::symlink(home_.app("marnowd").c_str(), link.c_str()), 0);
    EXPECT_EQ(KeychainLedgerKey::load({home_.app("Marnow"), link, home_.app("marnowctl")}), key);

    // The result tells whether an item was removed, so the second call, with nothing left, returns
    // false.
    EXPECT_TRUE(KeychainLedgerKey::deleteItem());
    EXPECT_FALSE(KeychainLedgerKey::deleteItem());
    EXPECT_TRUE(KeychainLedgerKey::isAbsent(home_.trusted()));
}

TEST_F(KeychainLedgerKeyTest, AnItemThatIsNotProvablyOursIsNeverReadNorReplaced) {
    const std::string key(32, 'k');
    const std::vector<std::string>& trusted = home_.trusted();
    struct Case {
        const char* name;
        std::string data;
        KeychainAccess access;
    };
    // The first four cases have data of the right length, 32 bytes, so only the access list can
    // make them foreign; the last two have the right list and the wrong length. In a list, no
    // value at all (nullopt) means any application, while an empty one names none.
    const Case cases[] = {
        {"also names another application", key,
         KeychainAccess::trusting("x", {trusted[0], trusted[1], trusted[2], home_.app("other")})},
        {"names no application", key, KeychainAccess::trusting("x", {})},
        {"lets any application read", key,
         KeychainAccess{"x", {{{std::string(KeychainAuthorization::decrypt)}, std::nullopt}}}},
        {"a second entry lets any application do anything", key,
         KeychainAccess{"x",
                        {{{std::string(KeychainAuthorization::decrypt)}, trusted},
                         {{std::string(KeychainAuthorization::any)}, std::nullopt}}}},
        {"16 bytes of data", std::string(16, 'k'), KeychainAccess::trusting("x", trusted)},
        {"33 bytes of data", std::string(33, 'k'), KeychainAccess::trusting("x", trusted)},
    };
    for (const auto& c : cases) {
        // Removes the item of the case before, though it is foreign: deleting does not ask whose
        // item it is. Without this, the next plant would meet a duplicate.
        KeychainLedgerKey::deleteItem();
        plant(c.data, c.access);
        const std::string before = test::readFile(home_.loginPath());
        EXPECT_EQ(classify(), Kind::foreign) << c.name;
        EXPECT_EQ(KeychainLedgerKey::load(trusted), std::nullopt) << c.name;
        // A foreign item must not pass for absence, or a caller would take this for a first run.
        EXPECT_FALSE(KeychainLedgerKey::isAbsent(trusted)) << c.name;
        EXPECT_EQ(thrown([&] { KeychainLedgerKey::provision(trusted); }), LedgerKeyError::notOurs())
            << c.name;
        // The new key has a valid length, so the refusal can only come from the item that is
        // already there.
        EXPECT_EQ(thrown([&] { KeychainLedgerKey::rekey(std::string(32, 'n'), trusted); }),
                  LedgerKeyError::notOurs())
            << c.name;
        EXPECT_EQ(test::readFile(home_.loginPath()), before) << c.name << ": the foreign item is left alone";
    }
}

TEST_F(KeychainLedgerKeyTest, AnAccessListThatDoesNotNameTheCallerRefusesTheRead) {
    const std::string key = KeychainLedgerKey::provision(home_.trusted());
    // Ours by its access list, but this program is not on it.
    home_.useCaller("other");
    // Unreadable differs from foreign: the access list is the expected one, but the keychain will
    // not give this caller the data. The keychain's status is kept, and provision passes it on in
    // its error.
    const auto found = KeychainLedgerKey::lookup(home_.trusted(), home_.loginRef(), kService);
    EXPECT_EQ(found.kind(), Kind::unreadable);
    EXPECT_EQ(found.status(), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), std::nullopt);
    EXPECT_EQ(thrown([&] { KeychainLedgerKey::provision(home_.trusted()); }),
              LedgerKeyError::keychain(KeychainStatus::interactionNotAllowed));
    home_.useCaller("");  // a program whose path is unknown
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), std::nullopt);
    // Another program on the list reads the same key, so the failed provision above has not
    // replaced it.
    home_.useCaller("marnowctl");
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), key);
}

TEST_F(KeychainLedgerKeyTest, ALockedKeychainIsNeverReadNorWritten) {
    const std::string key = KeychainLedgerKey::provision(home_.trusted());
    ASSERT_EQ(home_.login().setLocked(true), 0);
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), std::nullopt);
    // Behind a lock it cannot be told whether a key exists, so the answer is not "absent".
    EXPECT_FALSE(KeychainLedgerKey::isAbsent(home_.trusted()));
    EXPECT_EQ(thrown([&] { KeychainLedgerKey::provision(home_.trusted()); }),
              LedgerKeyError::keychain(KeychainStatus::interactionNotAllowed));
    EXPECT_EQ(thrown([&] { KeychainLedgerKey::rekey(std::string(32, 'n'), home_.trusted()); }),
              LedgerKeyError::keychain(KeychainStatus::interactionNotAllowed));
    ASSERT_EQ(home_.login().setLocked(false), 0);
    // The same key as before the lock: neither the refused provision nor the refused rekey changed
    // it.
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), key);
}

TEST_F(KeychainLedgerKeyTest, RekeyReplacesOurKeyAndRefusesAKeyOfTheWrongSize) {
    const std::string before = test::readFile(home_.loginPath());
    // One byte short, one byte over and empty. No key is stored yet, so the size is refused even
    // where there is nothing to replace.
    for (const std::size_t size : {31u, 33u, 0u}) {
        EXPECT_EQ(thrown([&] { KeychainLedgerKey::rekey(std::string(size, 'n'), home_.trusted()); }),
                  LedgerKeyError::malformed());
    }
    EXPECT_EQ(test::readFile(home_.loginPath()), before);

    KeychainLedgerKey::rekey(std::string(32, 'a'), home_.trusted());  // absent: stored
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), std::string(32, 'a'));
    KeychainLedgerKey::rekey(std::string(32, 'b'), home_.trusted());  // ours: replaced
    EXPECT_EQ(KeychainLedgerKey::load(home_.trusted()), std::string(32, 'b'));
}

TEST_F(KeychainLedgerKeyTest, AMissingTrustedExecutableMakesTheItemForeignAndStoringFail) {
    KeychainLedgerKey::provision(home_.trusted());
    std::vector<std::string> withMissing = home_.trusted();
    // The key was stored with the existing app on its list. A list with a missing program no
    // longer matches it, so the item is foreign although nothing in the keychain changed.
    withMissing[0] = home_.home() + "/apps/Missing";
    EXPECT_EQ(KeychainLedgerKey::lookup(withMissing, home_.loginRef(), kService).kind(), Kind::foreign);
    EXPECT_EQ(thrown([&] { KeychainLedgerKey::provision(withMissing); }), LedgerKeyError::notOurs());

    KeychainLedgerKey::deleteItem();
    // With the item gone, provision gets as far as storing, and fails because the list names a
    // program that does not exist. Only the kind and a nonzero status are checked, not which
    // status it is.
    const LedgerKeyError error = thrown([&] { KeychainLedgerKey::provision(withMissing); });
    EXPECT_EQ(error.kind(), LedgerKeyError::Kind::keychain);
    EXPECT_NE(error.status(), 0);
    EXPECT_TRUE(KeychainLedgerKey::isAbsent(home_.trusted())) << "nothing was stored";
}

// A product program that is not installed yet (the app) is trusted by its
// path, but only in the product's own root-owned folder, only under a
// product program's name, and only while nothing at all is there.
TEST(KeychainLedgerKeyInstalled, AnUninstalledProductProgramIsTrustedByItsPathInTheRootOwnedFolderOnly) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "the product folder must be root-owned, which needs root";
    }
    test::RootOwnedScratch scratch;
    const std::string folder = scratch.file("MacOS");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // Marnow is left out on purpose: it is the program that is not installed yet.
    for (const char* name : {"marnowd", "marnowctl"}) {
        test::writeFile(folder + "/" + name, "#!/bin/sh\n", 0755);
    }
    test::KeychainHome home;
    // Makes marnowd in the test folder the caller and sets which folder counts as the product's
    // own. Each call replaces the keychain object used by the calls that follow, so it has to come
    // before the check it is meant for.
    const auto useFolder = [&](const std::string& product) {
        replaceLegacyKeychain(
            std::make_shared<LegacyKeychain>(folder + "/marnowd", home.home(), ::geteuid(), product));
    };
    const std::vector<std::string> trusted{folder + "/Marnow", folder + "/marnowd", folder + "/marnowctl"};

    useFolder(folder);
    const std::string key = KeychainLedgerKey::provision(trusted);
    EXPECT_EQ(KeychainLedgerKey::load(trusted), key) << "marnowd reads the key the app's entry did not stop";
    // Installed later, at that path, the app is the program the entry names.
    test::writeFile(folder + "/Marnow", "#!/bin/sh\n", 0755);
    EXPECT_EQ(KeychainLedgerKey::load(trusted), key);
    // Back to "not installed", so that the link further down can be put at this path.
    ASSERT_EQ(::unlink((folder + "/Marnow").c_str()), 0);

    struct Refused {
        std::string why;
        std::string path;
        std::string productFolder;
    };
    const std::string elsewhere = home.home() + "/apps";  // the user's own folder, not root's alone
    // Each row breaks a different condition: a wrong name in the right folder, a product name
    // outside the folder, and a product folder that root does not hold alone. In the last row the
    // path does lie in the product folder, so the place is not what refuses it.
    for (const Refused& c : std::vector<Refused>{
             {"not a product program's name", folder + "/Helper", folder},
             {"not in the product's folder", elsewhere + "/marnow-helper", folder},
             {"a folder the user can write to", elsewhere + "/marnow-helper", elsewhere},
         }) {
        useFolder(c.productFolder);
        std::optional<TrustedApplication> app;
        EXPECT_NE(legacyKeychain()->trustedApplication(c.path, app), KeychainStatus::success) << c.why;
    }
    // Something at the path that is not a program (a dangling link) is no
    // "not installed yet".
    useFolder(folder);
    ASSERT_EQ(::symlink("/nonexistent", (folder + "/Marnow").c_str()), 0);
    std::optional<TrustedApplication> app;
    EXPECT_NE(legacyKeychain()->trustedApplication(folder + "/Marnow", app), KeychainStatus::success);
    // The stored item has not changed; only what now stands at the app's path makes the load fail.
    EXPECT_EQ(KeychainLedgerKey::load(trusted), std::nullopt) << "and the key is not read through it";
}

TEST(KeychainLedgerKeyLogin, ProvisionMakesTheLoginKeychainWhenNoneExists) {
    // The second argument leaves the home without a login keychain, so provision has to make one.
    test::KeychainHome home("marnowd", false);
    // A fresh account: nothing at the login path, so there is no key yet.
    EXPECT_TRUE(KeychainLedgerKey::isAbsent(home.trusted())) << "a fresh account has no key";
    EXPECT_EQ(KeychainLedgerKey::load(home.trusted()), std::nullopt);
    // Something there that is not a keychain of ours: cannot tell.
    ASSERT_EQ(::mkdir((home.home() + "/Library").c_str(), 0700), 0);
    // Both folders are private, so the link placed next is the only thing out of order.
    ASSERT_EQ(::mkdir((home.home() + "/Library/Keychains").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/nonexistent", home.loginPath().c_str()), 0);
    EXPECT_FALSE(KeychainLedgerKey::isAbsent(home.trusted())) << "a dangling link is not a fresh account";
    ASSERT_EQ(::unlink(home.loginPath().c_str()), 0);

    // The link had to go first; now nothing is at the path, and provision creates the keychain,
    // open to its owner alone, before storing the key.
    const std::string key = KeychainLedgerKey::provision(home.trusted());
    struct stat info {};
    ASSERT_EQ(::stat(home.loginPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(KeychainLedgerKey::load(home.trusted()), key);
}

TEST(KeychainLedgerKeyLogin, OnlyTheUsersOwnDefaultLoginKeychainIsUsed) {
    test::KeychainHome home;
    const std::string path = home.loginPath();
    const std::string elsewhere = home.home() + "/planted.keychain-db";
    const auto defaultIsLogin = [&] { return std::optional<std::string>(path); };
    const uid_t me = ::geteuid();
    // Shows that the keychain is accepted as it stands. The checks below change one input at a
    // time, so each refusal has a single cause.
    ASSERT_TRUE(LoginKeychain::resolve(home.home(), defaultIsLogin, me).has_value());

    // Not the default keychain.
    EXPECT_FALSE(LoginKeychain::resolve(
        home.home(), [&] { return std::optional<std::string>(elsewhere); }, me));
    // No default keychain at all is refused like a different one; the login path is not assumed.
    EXPECT_FALSE(LoginKeychain::resolve(
        home.home(), [] { return std::optional<std::string>(); }, me));
    // Owned by someone else (as far as the check is told).
    EXPECT_FALSE(LoginKeychain::resolve(home.home(), defaultIsLogin, me + 1));

    // A symbolic link in its place, even to a good keychain, gives no keychain.
    ASSERT_EQ(::rename(path.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    // The default still names the login path and the owner is right, so only the link can be the
    // reason.
    EXPECT_FALSE(LoginKeychain::resolve(home.home(), defaultIsLogin, me));
    // To provision, a refused login keychain looks like a missing one, but nothing is created in
    // its place.
    EXPECT_EQ(thrown([&] { KeychainLedgerKey::provision(home.trusted()); }),
              LedgerKeyError::keychain(KeychainStatus::noSuchKeychain));
    EXPECT_EQ(KeychainLedgerKey::load(home.trusted()), std::nullopt);
    EXPECT_FALSE(KeychainLedgerKey::deleteItem());

    // Still the login path, although a link stands there by now: this returns the configured path
    // and does not follow it.
    EXPECT_EQ(LoginKeychain::systemDefaultPath(), path) << "the default keychain is the login keychain";
}

TEST(KeychainLedgerKeyLogin, InstalledExecutablesAreTheAppMarnowdAndMarnowctl) {
    const auto& paths = KeychainLedgerKey::installedExecutables();
    // The order is fixed as well as the count: the app comes first, and tests above replace or
    // omit the first entry to stand for it.
    ASSERT_EQ(paths.size(), 3u);
    const std::string& folder = KeychainLedgerKey::installedExecutablesFolder();
    EXPECT_EQ(paths[0], folder + "/Marnow");
    EXPECT_EQ(paths[1], folder + "/marnowd");
    EXPECT_EQ(paths[2], folder + "/marnowctl");
    EXPECT_EQ(KeychainLedgerKey::service, "com.tandry.quillon.ledger-key");
}

}  // namespace
}  // namespace marnow
