// KeychainLedgerKey: the ledger's signing key, 32 random bytes kept as a
// generic-password item in the user's login keychain, shared by the app,
// marnowctl and marnowd: the item's access list lets exactly these installed
// executables read it. An item that cannot be proved to be this program's
// key is never read as a key and never overwritten.
//
// The item: service `service` ("com.tandry.quillon.ledger-key"), account
// "runner-ledger-key", label "Marnow ledger key", data the 32-byte key,
// access trusting the trusted executables in the order given.
//
// lookup() classifies what the keychain holds (run with interaction
// disallowed): unreadable(status) for any keychain failure, absent for no
// item, foreign for an item that is not provably ours (no item object, the
// trusted paths have no identities, an access list that lets anyone else or
// any application read, data other than exactly 32 bytes), ours(key).
// A read that the access list refuses to the running program comes back as
// unreadable(-25308).
//
// Every operation first chooses the keychain: the given one, or the pinned
// login keychain (LoginKeychain); without one, load gives nothing, isAbsent
// false, deleteItem false, provision and rekey throw keychain(-25294). The
// one exception: when nothing at all is at the login keychain's path (a
// fresh account), isAbsent is true, since provision makes that keychain. It
// then checks the lock: a locked keychain gives nothing / false / throws
// keychain(-25308). The program never asks the user to unlock.
//
// provision() and rekey() create an empty login keychain first when none
// exists at all at the login path (on this platform nothing else makes one);
// a path that exists but is not the user's own keychain is still refused.
//
// LedgerKeyError carries no message of its own beyond its case and value;
// what() names them, a status with its meaning ("notOurs",
// "keychain(-36: input/output error)").
//
// The trusted paths need not all exist: a product program that is not
// installed yet is trusted by its path (LegacyKeychain), so the key can be
// made before the app is installed.
//
// Static functions only; safe from any thread (lookups are serialised by
// LegacyKeychainCalls::withUserInteractionDisallowed). The key is never
// logged.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowPlatform/keychain/LegacyKeychainCalls.hpp"
#include "core/keychain/KeychainStatus.hpp"

namespace marnow {

class LedgerKeyError : public std::exception {
  public:
    enum class Kind { keychain, alreadyPresent, malformed, notOurs };

    static LedgerKeyError keychain(OSStatus status) { return LedgerKeyError(Kind::keychain, status, {}); }
    static LedgerKeyError alreadyPresent(std::string text) {
        return LedgerKeyError(Kind::alreadyPresent, 0, std::move(text));
    }
    static LedgerKeyError malformed() { return LedgerKeyError(Kind::malformed, 0, {}); }
    static LedgerKeyError notOurs() { return LedgerKeyError(Kind::notOurs, 0, {}); }

    Kind kind() const noexcept { return kind_; }
    OSStatus status() const noexcept { return status_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const LedgerKeyError& a, const LedgerKeyError& b) noexcept {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.text_ == b.text_;
    }

  private:
    LedgerKeyError(Kind kind, OSStatus status, std::string text);

    Kind kind_;
    OSStatus status_;
    std::string text_;
    std::string what_;
};

struct KeychainLedgerKey {
    static constexpr std::string_view service = "com.tandry.quillon.ledger-key";
    static constexpr std::string_view account = "runner-ledger-key";
    static constexpr std::string_view label = "Marnow ledger key";
    static constexpr std::size_t kKeySize = 32;

    // The installed app, marnowd and marnowctl, in this order, in the
    // executables folder of the installed app bundle (a build setting;
    // "/Applications/Marnow.app/Contents/MacOS" by default).
    static const std::vector<std::string>& installedExecutables();
    static const std::string& installedExecutablesFolder();

    class Lookup {
      public:
        enum class Kind { unreadable, ours, absent, foreign };
        static Lookup unreadable(OSStatus status) { return Lookup(Kind::unreadable, status, {}); }
        static Lookup ours(std::string key) { return Lookup(Kind::ours, 0, std::move(key)); }
        static Lookup absent() { return Lookup(Kind::absent, 0, {}); }
        static Lookup foreign() { return Lookup(Kind::foreign, 0, {}); }

        Kind kind() const noexcept { return kind_; }
        OSStatus status() const noexcept { return status_; }
        const std::string& key() const noexcept { return key_; }

      private:
        Lookup(Kind kind, OSStatus status, std::string key)
            : kind_(kind), status_(status), key_(std::move(key)) {}
        Kind kind_;
        OSStatus status_;
        std::string key_;
    };

    static std::optional<std::string> load(const std::vector<std::string>& trusted,
                                           const std::optional<KeychainRef>& keychain = std::nullopt,
                                           std::string_view itemService = KeychainLedgerKey::service);
    static bool isAbsent(const std::vector<std::string>& trusted,
                         const std::optional<KeychainRef>& keychain = std::nullopt,
                         std::string_view itemService = KeychainLedgerKey::service);
    static std::string provision(const std::vector<std::string>& trusted,
                                 const std::optional<KeychainRef>& keychain = std::nullopt,
                                 std::string_view itemService = KeychainLedgerKey::service);
    static void rekey(std::string_view newKey, const std::vector<std::string>& trusted,
                      const std::optional<KeychainRef>& keychain = std::nullopt,
                      std::string_view itemService = KeychainLedgerKey::service);
    // Deletes the item without checking the lock or proving it ours; true
    // when it was deleted.
    static bool deleteItem(const std::optional<KeychainRef>& keychain = std::nullopt,
                           std::string_view itemService = KeychainLedgerKey::service);

    // The classification of the item in an already chosen keychain.
    static Lookup lookup(const std::vector<std::string>& trusted, const KeychainRef& keychain,
                         std::string_view itemService);

    // The identities of the applications at these paths; nothing when any
    // one has none. An empty list gives an empty set.
    static std::optional<std::set<std::string>> identities(const std::vector<std::string>& paths);
    // True only when the item's access list lets the expected applications,
    // and nobody else, read it.
    static bool aclTrustsOnly(const KeychainItemRef& item, const std::set<std::string>& expected);
};

}  // namespace marnow
