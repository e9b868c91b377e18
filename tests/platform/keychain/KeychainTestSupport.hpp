// A private home with a login keychain and three stand-in executables (the
// app, marnowd, marnowctl), with the process-wide keychain calls pointed at
// them for the life of the object. Tests never touch the real home.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "MarnowPlatform/keychain/LegacyKeychainCalls.hpp"
#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::test {

class KeychainHome {
  public:
    // `caller`: the file name under apps/ that plays the running program
    // (empty: an unknown caller).
    explicit KeychainHome(const std::string& caller = "marnowd", bool makeLoginKeychain = true)
        : apps_(home_.file("apps")) {
        ::mkdir(apps_.c_str(), 0755);
        for (const char* name : {"Marnow", "marnowd", "marnowctl", "other"}) {
            writeFile(apps_ + "/" + name, "#!/bin/sh\n", 0755);
        }
        trusted_ = {apps_ + "/Marnow", apps_ + "/marnowd", apps_ + "/marnowctl"};
        useCaller(caller);
        if (makeLoginKeychain) {
            login().create();
        }
    }
    ~KeychainHome() { replaceLegacyKeychain(nullptr); }
    KeychainHome(const KeychainHome&) = delete;
    KeychainHome& operator=(const KeychainHome&) = delete;

    void useCaller(const std::string& caller) {
        replaceLegacyKeychain(std::make_shared<LegacyKeychain>(
            caller.empty() ? std::nullopt : std::optional<std::string>(apps_ + "/" + caller), home_.path(),
            ::geteuid()));
    }

    const std::string& home() const { return home_.path(); }
    std::string app(const std::string& name) const { return apps_ + "/" + name; }
    const std::vector<std::string>& trusted() const { return trusted_; }
    std::string loginPath() const { return LoginKeychain::loginPath(home_.path()); }
    FileKeychain login() const { return FileKeychain(loginPath(), ::geteuid()); }
    KeychainRef loginRef() const { return std::make_shared<const FileKeychain>(loginPath(), ::geteuid()); }

  private:
    TempDir home_;
    std::string apps_;
    std::vector<std::string> trusted_;
};

}  // namespace marnow::test
