// LoginKeychain: finding the user's own login keychain, so that a keychain
// planted elsewhere (or in its place) is never used.
//
// resolve(home, defaultDomainPath, ownerUid) gives the keychain only when
// every step holds, else nothing:
//   1. the path is loginPath(home) = home + "/Library/Keychains/login.keychain-db";
//   2. lstat of it shows a regular file (a symbolic link fails) owned by
//      `ownerUid`;
//   3. it opens as a keychain;
//   4. the opened keychain's own path lstats to the same device and inode;
//   5. `defaultDomainPath` gives a path whose stat (following links) shows the
//      same device and inode: the login keychain is also the default one.
// systemDefaultPath() is the default keychain's path as the keychain calls
// answer it (the login path under the calls' home folder). pinned() is
// resolve() of the calls' home folder with systemDefaultPath and getuid().
// passwdHome() is the home of the real user (getpwuid_r of getuid()).
//
// Every keychain call goes through legacyKeychain(). Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/keychain/LegacyKeychainCalls.hpp"

namespace marnow {

struct LoginKeychain {
    static std::optional<KeychainRef> pinned();
    static std::optional<std::string> passwdHome();
    static std::string loginPath(std::string_view home);
    static std::optional<std::string> systemDefaultPath();
    static std::optional<KeychainRef> resolve(
        std::string_view home, const std::function<std::optional<std::string>()>& defaultDomainPath,
        uid_t ownerUid);
};

}  // namespace marnow
