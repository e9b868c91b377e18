/*
 * Serves keychain calls from file keychains and holds the single process-wide instance that
 * legacyKeychain() hands out. Programs are known by their resolved path: the constructor fixes the
 * running program's, trustedApplication makes the same kind of identity for others, and
 * createAccess gathers those into an access list. A lookup with copyItem yields only a reference,
 * and itemAccess and copyItemData go back to the keychain with its names, the latter presenting
 * the running program as caller. Tests swap the shared instance under a mutex.
 */
#include "MarnowPlatform/keychain/LegacyKeychainCalls.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "MarnowPlatform/safety/RootOwnedPath.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/helper/CodeIdentity.hpp"

namespace marnow {

// One lock for every instantiation of withUserInteractionDisallowed. It is recursive so that a
// body which calls that function again on the same thread does not deadlock.
std::recursive_mutex& LegacyKeychainCalls::interactionLock() {
    static std::recursive_mutex lock;
    return lock;
}

// realpath needs every component to exist, so a path whose file has gone comes back unchanged,
// possibly with links still in it. Callers that must tell the two cases apart call realpath
// themselves, as trustedApplication does.
std::string resolvingSymlinks(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return path;
    }
    return resolved;
}

// The outcome of the first call is kept whether or not it succeeded: after a failed read every
// later call also gives nothing.
std::optional<std::string> runningExecutablePath() {
    // Read once: an upgrade that replaces the program's file while it runs
    // (install-local.sh renames a new copy over it) turns the link into
    // "<path> (deleted)", and the running program is still the one that was
    // started from <path>.
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        std::vector<char> buffer(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        // readlink cuts a long target short without an error, so a result that fills the buffer
        // may be incomplete and is refused: with 4096 bytes, n = 4095 is accepted and n = 4096 is
        // not.
        if (n < 1 || static_cast<std::size_t>(n) >= buffer.size()) {
            return std::nullopt;
        }
        return std::string(buffer.data(), static_cast<std::size_t>(n));
    }();
    return path;
}

LegacyKeychain::LegacyKeychain()
    : LegacyKeychain(runningExecutablePath(), LoginKeychain::passwdHome(), ::getuid(),
                     KeychainLedgerKey::installedExecutablesFolder()) {}

LegacyKeychain::LegacyKeychain(std::optional<std::string> callerExecutable, std::optional<std::string> home,
                               uid_t ownerUid, std::optional<std::string> productFolder)
    : home_(std::move(home)), owner_(ownerUid), productFolder_(std::move(productFolder)) {
    // Resolved once, here: links changed later do not alter the identity that copyItemData
    // presents. Without an executable caller_ stays empty.
    if (callerExecutable) {
        caller_ = resolvingSymlinks(*callerExecutable);
    }
}

// Gives an identity only when every check passes, and builds it from the resolved folder. If
// /opt/current links to /opt/p and the product folder is /opt/p/bin, a missing
// /opt/current/bin/marnowd becomes /opt/p/bin/marnowd, the path realpath would give once a regular
// file is installed there.
std::optional<std::string> LegacyKeychain::uninstalledProductProgram(const std::string& path) const {
    if (!productFolder_) {
        return std::nullopt;
    }
    const std::string name = lastComponent(path);
    if (!CodeIdentity::identifierOfProgram(name)) {
        return std::nullopt;  // not one of the product's programs
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 || errno != ENOENT) {
        return std::nullopt;  // something is there (a dangling link, an unreadable file): not "not installed"
    }
    char folder[PATH_MAX];
    char product[PATH_MAX];
    // Both folders are resolved before the comparison, so two spellings of one folder match. A
    // folder that does not exist fails here.
    if (::realpath(parentFolder(path).c_str(), folder) == nullptr ||
        ::realpath(productFolder_->c_str(), product) == nullptr || std::string_view(folder) != product) {
        return std::nullopt;
    }
    // The resolved folder is judged, with owner uid 0, because it is the one that goes into the
    // identity.
    if (!RootOwnedPath::judge(folder, 0, "/").isOk()) {
        return std::nullopt;
    }
    return std::string(folder) + "/" + name;
}

// A relative path is refused because its meaning would depend on the working directory. `app` is
// set only on the two success paths.
OSStatus LegacyKeychain::trustedApplication(const std::string& path, std::optional<TrustedApplication>& app) {
    char resolved[PATH_MAX];
    if (path.empty() || path.front() != '/') {
        return KeychainStatus::ioError;
    }
    // A failed realpath does not prove that the file is missing, so uninstalledProductProgram
    // makes its own lstat check before it trusts the bare path.
    if (::realpath(path.c_str(), resolved) == nullptr) {
        if (auto identity = uninstalledProductProgram(path)) {
            app = TrustedApplication{std::move(*identity)};
            return KeychainStatus::success;
        }
        return KeychainStatus::ioError;
    }
    struct stat info {};
    // Any one execute bit is enough, whoever it is for: mode 0700 & 0111 leaves 0100 and passes,
    // 0644 leaves 0 and fails. Directories carry execute bits too, hence the regular-file test.
    if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
        return KeychainStatus::ioError;
    }
    app = TrustedApplication{resolved};
    return KeychainStatus::success;
}

OSStatus LegacyKeychain::trustedApplicationData(const TrustedApplication& app,
                                                std::optional<std::string>& data) {
    if (app.identity.empty()) {
        return KeychainStatus::param;
    }
    data = app.identity;
    return KeychainStatus::success;
}

// Looks the item up afresh by service and account, so the answer reflects the keychain now and
// fails if the item has gone since the reference was made.
OSStatus LegacyKeychain::itemAccess(const KeychainItemRef& item, std::optional<KeychainAccess>& access) {
    if (!item.keychain) {
        return KeychainStatus::param;
    }
    GenericPasswordItem found;
    const OSStatus status = item.keychain->copyItem(item.service, item.account, found);
    if (status == KeychainStatus::success) {
        access = std::move(found.access);
    }
    return status;
}

// Identities are passed on in the given order, without removing duplicates or checking that they
// are non-empty.
OSStatus LegacyKeychain::createAccess(const std::string& description,
                                      const std::vector<TrustedApplication>& apps,
                                      std::optional<KeychainAccess>& access) {
    std::vector<std::string> identities;
    for (const auto& app : apps) {
        identities.push_back(app.identity);
    }
    access = KeychainAccess::trusting(description, std::move(identities));
    return KeychainStatus::success;
}

OSStatus LegacyKeychain::keychainPath(const KeychainRef& keychain, std::string& path) {
    if (!keychain) {
        return KeychainStatus::param;
    }
    path = keychain->path();
    return KeychainStatus::success;
}

OSStatus LegacyKeychain::userDefaultKeychain(KeychainRef& keychain) {
    if (!home_) {
        return KeychainStatus::noSuchKeychain;
    }
    return openKeychain(LoginKeychain::loginPath(*home_), keychain);
}

// The emptiness test comes first because front() on an empty string is undefined. The handle
// carries owner_, so every keychain opened through this object is bound to the same uid.
OSStatus LegacyKeychain::openKeychain(const std::string& path, KeychainRef& keychain) {
    if (path.empty() || path.front() != '/') {
        return KeychainStatus::param;
    }
    keychain = std::make_shared<const FileKeychain>(path, owner_);
    return KeychainStatus::success;
}

// Works on a local handle, so that `keychain` keeps its old value when opening or creating fails.
OSStatus LegacyKeychain::createKeychain(const std::string& path, KeychainRef& keychain) {
    KeychainRef made;
    OSStatus status = openKeychain(path, made);
    if (status == KeychainStatus::success) {
        status = made->create();
    }
    if (status == KeychainStatus::success) {
        keychain = std::move(made);
    }
    return status;
}

bool LegacyKeychain::isUnlocked(const KeychainRef& keychain) {
    return keychain && keychain->isUnlocked();
}

OSStatus LegacyKeychain::copyItem(const KeychainRef& keychain, std::string_view service,
                                  std::string_view account, std::optional<KeychainItemRef>& item) {
    // A null keychain gives noSuchKeychain here and in addItem and deleteItem, while keychainPath
    // and the calls that take an item reference answer param.
    if (!keychain) {
        return KeychainStatus::noSuchKeychain;
    }
    GenericPasswordItem found;
    const OSStatus status = keychain->copyItem(service, account, found);
    if (status == KeychainStatus::success) {
        // The item just read is dropped. The reference copies the names, so it does not depend on
        // the caller's buffers, and shares ownership of the keychain.
        item = KeychainItemRef{keychain, std::string(service), std::string(account)};
    }
    return status;
}

OSStatus LegacyKeychain::copyItemData(const KeychainItemRef& item, std::optional<std::string>& data) {
    if (!item.keychain) {
        return KeychainStatus::param;
    }
    std::string bytes;
    // caller_ goes along so that the keychain can hold it against the item's access list; it is
    // empty for an unknown caller.
    const OSStatus status = item.keychain->copyData(item.service, item.account, caller_, bytes);
    if (status == KeychainStatus::success) {
        data = std::move(bytes);
    }
    return status;
}

OSStatus LegacyKeychain::addItem(const KeychainRef& keychain, const GenericPasswordItem& item) {
    return keychain ? keychain->add(item) : KeychainStatus::noSuchKeychain;
}

OSStatus LegacyKeychain::deleteItem(const KeychainRef& keychain, std::string_view service,
                                    std::string_view account) {
    return keychain ? keychain->remove(service, account) : KeychainStatus::noSuchKeychain;
}

namespace {

// The process's implementation; made at its first use.
struct CallsSlot {
    Mutex mutex;
    std::shared_ptr<LegacyKeychainCalls> calls GUARDED_BY(mutex);
};

CallsSlot& callsSlot() {
    static CallsSlot slot;
    return slot;
}

}  // namespace

// Returns a shared pointer by value, so a caller's instance stays alive even if another thread
// replaces it. The constructor runs with the mutex held and must not lead back to
// legacyKeychain(), which would lock it again.
std::shared_ptr<LegacyKeychainCalls> legacyKeychain() {
    CallsSlot& slot = callsSlot();
    const MutexLock lock(slot.mutex);
    if (!slot.calls) {
        slot.calls = std::make_shared<LegacyKeychain>();
    }
    return slot.calls;
}

std::shared_ptr<LegacyKeychainCalls> replaceLegacyKeychain(std::shared_ptr<LegacyKeychainCalls> calls) {
    CallsSlot& slot = callsSlot();
    const MutexLock lock(slot.mutex);
    // Null if nothing had used the calls yet. Handing that null back later is still a valid
    // restore, since it makes a fresh LegacyKeychain.
    auto previous = std::move(slot.calls);
    slot.calls = calls ? std::move(calls) : std::make_shared<LegacyKeychain>();
    return previous;
}

}  // namespace marnow
