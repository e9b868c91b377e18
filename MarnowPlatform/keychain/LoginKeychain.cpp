/*
 * Locates the login keychain by building its path from a home folder and then comparing device and
 * inode numbers, so that different names for one file agree and a different file under the same
 * name does not. pinned() supplies the home, the default path and the uid; resolve() does the
 * checking and gives nothing at the first mismatch.
 */
#include "MarnowPlatform/keychain/LoginKeychain.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace marnow {

std::optional<std::string> LoginKeychain::passwdHome() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. An
    // entry too large for the buffer is an error and also gives nothing.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || *result->pw_dir == '\0') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text must be copied out before returning.
    return std::string(result->pw_dir);
}

std::string LoginKeychain::loginPath(std::string_view home) {
    return std::string(home) + "/Library/Keychains/login.keychain-db";
}

std::optional<std::string> LoginKeychain::systemDefaultPath() {
    const auto calls = legacyKeychain();
    KeychainRef keychain;
    if (calls->userDefaultKeychain(keychain) != KeychainStatus::success || !keychain) {
        return std::nullopt;
    }
    std::string path;
    if (calls->keychainPath(keychain, path) != KeychainStatus::success) {
        return std::nullopt;
    }
    return path;
}

std::optional<KeychainRef> LoginKeychain::resolve(
    std::string_view home, const std::function<std::optional<std::string>()>& defaultDomainPath,
    uid_t ownerUid) {
    const std::string path = loginPath(home);
    struct stat file {};
    // This lstat is the reference: both later checks compare with its device and inode.
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ownerUid) {
        return std::nullopt;
    }
    const auto calls = legacyKeychain();
    KeychainRef keychain;
    if (calls->openKeychain(path, keychain) != KeychainStatus::success || !keychain) {
        return std::nullopt;
    }
    std::string ownPath;
    struct stat own {};
    // The path is examined again after opening, so a file replaced in the meantime shows up as a
    // different inode.
    if (calls->keychainPath(keychain, ownPath) != KeychainStatus::success ||
        ::lstat(ownPath.c_str(), &own) != 0 || own.st_dev != file.st_dev || own.st_ino != file.st_ino) {
        return std::nullopt;
    }
    // An empty function counts as having no default keychain, which makes resolve() give nothing.
    const auto defaultPath = defaultDomainPath ? defaultDomainPath() : std::nullopt;
    struct stat byDefault {};
    if (!defaultPath || ::stat(defaultPath->c_str(), &byDefault) != 0 || byDefault.st_dev != file.st_dev ||
        byDefault.st_ino != file.st_ino) {
        return std::nullopt;
    }
    return keychain;
}

std::optional<KeychainRef> LoginKeychain::pinned() {
    const auto home = legacyKeychain()->homeFolder();
    if (!home) {
        return std::nullopt;
    }
    return resolve(*home, &LoginKeychain::systemDefaultPath, ::getuid());
}

}  // namespace marnow
