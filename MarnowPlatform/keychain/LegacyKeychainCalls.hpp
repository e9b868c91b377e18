// LegacyKeychainCalls: every keychain call that the ledger key and the job
// environment readers make, behind one interface, so that tests (and a
// future platform back end) can replace them. LegacyKeychain implements them
// over the file keychain of the Linux build (MarnowPlatform/linux/
// FileKeychain); legacyKeychain() is the process-wide instance that every
// keychain step goes through, replaceable with replaceLegacyKeychain().
//
// Statuses are the platform's OSStatus values (core/keychain/
// KeychainStatus.hpp), 0 for success; out-values are left untouched on
// failure.
//
// What each call stands for:
//   trustedApplication      an application's trust record made from its path;
//                           fails unless the path names an executable file,
//                           or one of the product's own programs that is not
//                           installed yet (below)
//   trustedApplicationData  the application's identity: its path with every
//                           symbolic link resolved
//   itemAccess              the access list of an item (a plain value, so the
//                           entries, their authorizations and applications
//                           are read from it directly)
//   createAccess            a new access list trusting exactly the given
//                           applications
//   keychainPath            the path of a keychain
//   userDefaultKeychain     the user's default keychain: the login keychain
//                           under homeFolder()
//   openKeychain            a handle on a keychain file (nothing is checked
//                           until it is used)
//   createKeychain          an empty keychain at a path where none is
//   isUnlocked              the keychain can be read and is not locked
//   homeFolder              the real user's home from the password database
//   copyItem                the generic-password item of a service and
//                           account (no data)
//   copyItemData            the item's data for the running program, refused
//                           with interactionNotAllowed when the item's access
//                           list does not trust it or the keychain is locked
//   addItem, deleteItem     add a new item / delete one
// No call ever asks the user anything.
//
// A program of the product that is not installed yet (the app, before it
// exists on this platform) is trusted by its path: a path whose file name is
// one of the product's programs (CodeIdentity: Marnow, marnowd, marnowctl,
// marnow-exec, marnow-helper), whose folder is the product's program folder,
// and whose folder only root can write to (RootOwnedPath from "/"), so that
// only root can later put a program there. Nothing else that is missing is
// trusted.
//
// withUserInteractionDisallowed() runs a function on one process-wide
// recursive lock, so that lookups of the process are serialised as the
// platform's process-wide interaction switch requires.
//
// Thread safety: implementations must be callable from any thread;
// LegacyKeychain holds only immutable state.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowPlatform/linux/FileKeychain.hpp"
#include "core/keychain/KeychainItem.hpp"
#include "core/keychain/KeychainStatus.hpp"

namespace marnow {

using KeychainRef = std::shared_ptr<const FileKeychain>;

struct TrustedApplication {
    std::string identity;
};

// An item as a lookup found it.
struct KeychainItemRef {
    KeychainRef keychain;
    std::string service;
    std::string account;
};

class LegacyKeychainCalls {
  public:
    virtual ~LegacyKeychainCalls() = default;

    virtual OSStatus trustedApplication(const std::string& path, std::optional<TrustedApplication>& app) = 0;
    virtual OSStatus trustedApplicationData(const TrustedApplication& app,
                                            std::optional<std::string>& data) = 0;
    virtual OSStatus itemAccess(const KeychainItemRef& item, std::optional<KeychainAccess>& access) = 0;
    virtual OSStatus createAccess(const std::string& description, const std::vector<TrustedApplication>& apps,
                                  std::optional<KeychainAccess>& access) = 0;
    virtual OSStatus keychainPath(const KeychainRef& keychain, std::string& path) = 0;
    virtual OSStatus userDefaultKeychain(KeychainRef& keychain) = 0;
    virtual OSStatus openKeychain(const std::string& path, KeychainRef& keychain) = 0;
    virtual OSStatus createKeychain(const std::string& path, KeychainRef& keychain) = 0;
    virtual bool isUnlocked(const KeychainRef& keychain) = 0;
    virtual std::optional<std::string> homeFolder() = 0;
    virtual OSStatus copyItem(const KeychainRef& keychain, std::string_view service, std::string_view account,
                              std::optional<KeychainItemRef>& item) = 0;
    virtual OSStatus copyItemData(const KeychainItemRef& item, std::optional<std::string>& data) = 0;
    virtual OSStatus addItem(const KeychainRef& keychain, const GenericPasswordItem& item) = 0;
    virtual OSStatus deleteItem(const KeychainRef& keychain, std::string_view service,
                                std::string_view account) = 0;

    template <typename Body>
    static decltype(auto) withUserInteractionDisallowed(Body&& body) {
        const std::lock_guard lock(interactionLock());
        return std::forward<Body>(body)();
    }

  private:
    static std::recursive_mutex& interactionLock();
};

// The file keychain implementation.
class LegacyKeychain final : public LegacyKeychainCalls {
  public:
    // The running program (/proc/self/exe), the password database's home of
    // the real user, getuid() as the keychain's owner, and the installed
    // program folder (KeychainLedgerKey::installedExecutablesFolder) as the
    // product's.
    LegacyKeychain();
    // For tests and tools: the caller identity is the resolved
    // `callerExecutable` (nothing: an unknown caller), the home folder is
    // `home`; `productFolder` is where a product program that is not
    // installed yet is trusted by its path (nothing: nowhere).
    LegacyKeychain(std::optional<std::string> callerExecutable, std::optional<std::string> home,
                   uid_t ownerUid, std::optional<std::string> productFolder = std::nullopt);

    OSStatus trustedApplication(const std::string& path, std::optional<TrustedApplication>& app) override;
    OSStatus trustedApplicationData(const TrustedApplication& app, std::optional<std::string>& data) override;
    OSStatus itemAccess(const KeychainItemRef& item, std::optional<KeychainAccess>& access) override;
    OSStatus createAccess(const std::string& description, const std::vector<TrustedApplication>& apps,
                          std::optional<KeychainAccess>& access) override;
    OSStatus keychainPath(const KeychainRef& keychain, std::string& path) override;
    OSStatus userDefaultKeychain(KeychainRef& keychain) override;
    OSStatus openKeychain(const std::string& path, KeychainRef& keychain) override;
    OSStatus createKeychain(const std::string& path, KeychainRef& keychain) override;
    bool isUnlocked(const KeychainRef& keychain) override;
    std::optional<std::string> homeFolder() override { return home_; }
    OSStatus copyItem(const KeychainRef& keychain, std::string_view service, std::string_view account,
                      std::optional<KeychainItemRef>& item) override;
    OSStatus copyItemData(const KeychainItemRef& item, std::optional<std::string>& data) override;
    OSStatus addItem(const KeychainRef& keychain, const GenericPasswordItem& item) override;
    OSStatus deleteItem(const KeychainRef& keychain, std::string_view service,
                        std::string_view account) override;

    const std::optional<std::string>& callerIdentity() const noexcept { return caller_; }

  private:
    // The identity of a product program that is not installed yet, or
    // nothing.
    std::optional<std::string> uninstalledProductProgram(const std::string& path) const;

    std::optional<std::string> caller_;
    std::optional<std::string> home_;
    uid_t owner_;
    std::optional<std::string> productFolder_;
};

// The process-wide calls (a LegacyKeychain made on first use).
std::shared_ptr<LegacyKeychainCalls> legacyKeychain();
// Replaces them; null restores a fresh LegacyKeychain. Returns the previous.
std::shared_ptr<LegacyKeychainCalls> replaceLegacyKeychain(std::shared_ptr<LegacyKeychainCalls> calls);

// A path with every symbolic link resolved (realpath), or the path as given
// when it cannot be resolved.
std::string resolvingSymlinks(const std::string& path);

// The path of the running program from /proc/self/exe, read on the first
// call (every program makes it at start, through its ledger signer), or
// nothing.
std::optional<std::string> runningExecutablePath();

}  // namespace marnow
