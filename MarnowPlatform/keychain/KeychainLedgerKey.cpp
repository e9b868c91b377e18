#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"

namespace marnow {
namespace {

std::string kindName(LedgerKeyError::Kind kind) {
    switch (kind) {
        case LedgerKeyError::Kind::keychain:
            return "keychain";
        case LedgerKeyError::Kind::alreadyPresent:
            return "alreadyPresent";
        case LedgerKeyError::Kind::malformed:
            return "malformed";
        case LedgerKeyError::Kind::notOurs:
            return "notOurs";
    }
    return "keychain";
}

// The keychain to work on, or nothing. `createLogin`: make an empty login
// keychain when nothing at all is at the login path.
std::optional<KeychainRef> chooseKeychain(const std::optional<KeychainRef>& given, bool createLogin) {
    if (given) {
        return *given;
    }
    const auto calls = legacyKeychain();
    const auto home = calls->homeFolder();
    if (!home) {
        return std::nullopt;
    }
    if (createLogin) {
        const std::string path = LoginKeychain::loginPath(*home);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
            KeychainRef made;
            calls->createKeychain(path, made);  // a failure shows in the resolve below
        }
    }
    return LoginKeychain::resolve(*home, &LoginKeychain::systemDefaultPath, ::getuid());
}

void store(std::string_view key, const std::vector<std::string>& trusted, const KeychainRef& keychain,
           std::string_view service) {
    const auto calls = legacyKeychain();
    std::vector<TrustedApplication> apps;
    for (const auto& path : trusted) {
        std::optional<TrustedApplication> app;
        const OSStatus status = calls->trustedApplication(path, app);
        if (status != KeychainStatus::success || !app) {
            throw LedgerKeyError::keychain(status);
        }
        apps.push_back(std::move(*app));
    }
    std::optional<KeychainAccess> access;
    const OSStatus accessStatus = calls->createAccess(std::string(KeychainLedgerKey::label), apps, access);
    if (accessStatus != KeychainStatus::success || !access) {
        throw LedgerKeyError::keychain(accessStatus);
    }
    GenericPasswordItem item{std::string(service), std::string(KeychainLedgerKey::account),
                             std::string(KeychainLedgerKey::label), std::string(key), std::move(*access)};
    const OSStatus status = calls->addItem(keychain, item);
    secureErase(item.data.data(), item.data.size());
    if (status != KeychainStatus::success) {
        throw LedgerKeyError::keychain(status);
    }
}

// True when nothing at all is at the login keychain's path (no file, no
// link, no Keychains folder): no keychain has ever been made for this user.
bool loginKeychainIsMissing() {
    const auto home = legacyKeychain()->homeFolder();
    if (!home) {
        return false;
    }
    struct stat info {};
    return ::lstat(LoginKeychain::loginPath(*home).c_str(), &info) != 0 && errno == ENOENT;
}

// Keychain choice and lock check for the writers.
KeychainRef usableForWriting(const std::optional<KeychainRef>& given) {
    const auto keychain = chooseKeychain(given, true);
    if (!keychain) {
        throw LedgerKeyError::keychain(KeychainStatus::noSuchKeychain);
    }
    if (!legacyKeychain()->isUnlocked(*keychain)) {
        throw LedgerKeyError::keychain(KeychainStatus::interactionNotAllowed);
    }
    return *keychain;
}

}  // namespace

LedgerKeyError::LedgerKeyError(Kind kind, OSStatus status, std::string text)
    : kind_(kind), status_(status), text_(std::move(text)) {
    what_ = kindName(kind_);
    if (kind_ == Kind::keychain) {
        what_ += "(" + std::to_string(status_) + ": " + std::string(keychainStatusMeaning(status_)) + ")";
    } else if (kind_ == Kind::alreadyPresent) {
        what_ += "(" + text_ + ")";
    }
}

const std::vector<std::string>& KeychainLedgerKey::installedExecutables() {
    static const std::vector<std::string> paths{
        installedExecutablesFolder() + "/Marnow",
        installedExecutablesFolder() + "/marnowd",
        installedExecutablesFolder() + "/marnowctl",
    };
    return paths;
}

std::optional<std::set<std::string>> KeychainLedgerKey::identities(const std::vector<std::string>& paths) {
    const auto calls = legacyKeychain();
    std::set<std::string> out;
    for (const auto& path : paths) {
        std::optional<TrustedApplication> app;
        if (calls->trustedApplication(path, app) != KeychainStatus::success || !app) {
            return std::nullopt;
        }
        std::optional<std::string> data;
        if (calls->trustedApplicationData(*app, data) != KeychainStatus::success || !data) {
            return std::nullopt;
        }
        out.insert(std::move(*data));
    }
    return out;
}

bool KeychainLedgerKey::aclTrustsOnly(const KeychainItemRef& item, const std::set<std::string>& expected) {
    std::optional<KeychainAccess> access;
    if (legacyKeychain()->itemAccess(item, access) != KeychainStatus::success || !access) {
        return false;
    }
    return access->trustsOnly(expected);
}

KeychainLedgerKey::Lookup KeychainLedgerKey::lookup(const std::vector<std::string>& trusted,
                                                    const KeychainRef& keychain,
                                                    std::string_view itemService) {
    return LegacyKeychainCalls::withUserInteractionDisallowed([&]() -> Lookup {
        const auto calls = legacyKeychain();
        std::optional<KeychainItemRef> item;
        const OSStatus status = calls->copyItem(keychain, itemService, account, item);
        if (status == KeychainStatus::itemNotFound) {
            return Lookup::absent();
        }
        if (status != KeychainStatus::success) {
            return Lookup::unreadable(status);
        }
        if (!item) {
            return Lookup::foreign();
        }
        const auto expected = identities(trusted);
        if (!expected || expected->empty() || !aclTrustsOnly(*item, *expected)) {
            return Lookup::foreign();
        }
        std::optional<std::string> data;
        const OSStatus dataStatus = calls->copyItemData(*item, data);
        if (dataStatus != KeychainStatus::success) {
            return Lookup::unreadable(dataStatus);
        }
        if (!data || data->size() != kKeySize) {
            if (data) {
                secureErase(data->data(), data->size());
            }
            return Lookup::foreign();
        }
        return Lookup::ours(std::move(*data));
    });
}

std::optional<std::string> KeychainLedgerKey::load(const std::vector<std::string>& trusted,
                                                   const std::optional<KeychainRef>& keychain,
                                                   std::string_view itemService) {
    const auto chosen = chooseKeychain(keychain, false);
    if (!chosen || !legacyKeychain()->isUnlocked(*chosen)) {
        return std::nullopt;
    }
    Lookup found = lookup(trusted, *chosen, itemService);
    if (found.kind() != Lookup::Kind::ours) {
        return std::nullopt;
    }
    return found.key();
}

bool KeychainLedgerKey::isAbsent(const std::vector<std::string>& trusted,
                                 const std::optional<KeychainRef>& keychain, std::string_view itemService) {
    if (!keychain && loginKeychainIsMissing()) {
        return true;  // a fresh account: the first provision makes the keychain and the key
    }
    const auto chosen = chooseKeychain(keychain, false);
    if (!chosen || !legacyKeychain()->isUnlocked(*chosen)) {
        return false;
    }
    return lookup(trusted, *chosen, itemService).kind() == Lookup::Kind::absent;
}

std::string KeychainLedgerKey::provision(const std::vector<std::string>& trusted,
                                         const std::optional<KeychainRef>& keychain,
                                         std::string_view itemService) {
    const KeychainRef chosen = usableForWriting(keychain);
    const Lookup found = lookup(trusted, chosen, itemService);
    switch (found.kind()) {
        case Lookup::Kind::unreadable:
            throw LedgerKeyError::keychain(found.status());
        case Lookup::Kind::ours:
            return found.key();
        case Lookup::Kind::foreign:
            throw LedgerKeyError::notOurs();
        case Lookup::Kind::absent:
            break;
    }
    std::string key(kKeySize, '\0');
    if (!fillRandom(key.data(), key.size())) {
        throw LedgerKeyError::malformed();
    }
    try {
        store(key, trusted, chosen, itemService);
    } catch (...) {
        secureErase(key.data(), key.size());
        throw;
    }
    return key;
}

void KeychainLedgerKey::rekey(std::string_view newKey, const std::vector<std::string>& trusted,
                              const std::optional<KeychainRef>& keychain, std::string_view itemService) {
    if (newKey.size() != kKeySize) {
        throw LedgerKeyError::malformed();
    }
    const KeychainRef chosen = usableForWriting(keychain);
    const Lookup found = lookup(trusted, chosen, itemService);
    switch (found.kind()) {
        case Lookup::Kind::unreadable:
            throw LedgerKeyError::keychain(found.status());
        case Lookup::Kind::foreign:
            throw LedgerKeyError::notOurs();
        case Lookup::Kind::ours: {
            const OSStatus status = legacyKeychain()->deleteItem(chosen, itemService, account);
            if (status != KeychainStatus::success) {
                throw LedgerKeyError::keychain(status);
            }
            break;
        }
        case Lookup::Kind::absent:
            break;
    }
    store(newKey, trusted, chosen, itemService);
}

bool KeychainLedgerKey::deleteItem(const std::optional<KeychainRef>& keychain, std::string_view itemService) {
    const auto chosen = chooseKeychain(keychain, false);
    if (!chosen) {
        return false;
    }
    return legacyKeychain()->deleteItem(*chosen, itemService, account) == KeychainStatus::success;
}

}  // namespace marnow
