// KeychainEnv: turns a job's environment into the plain values its spawn
// receives. Literals pass through; Keychain references are read as generic
// passwords of `service` (the daemon passes Product.bundleId) through a
// KeychainStore, never with a prompt.
//
// resolveAll() never throws: every variable ends in exactly one of the two
// maps, `values` (name to text) or `failures` (name to KeychainEnvError). A
// store error of another type becomes keychain(account: <the variable's
// name>, status: -1). resolve(account) and resolve(EnvValue) throw the
// store's error unchanged. Every failure is logged as
//     keychain.resolve.failed account=<account> error=<the error's text>
// at the error level, category "keychain". No secret value is ever logged or
// put into an error.
//
// SecurityKeychainStore is the system store: the pinned login keychain
// (LoginKeychain), read with interaction disallowed. Its statuses map as the
// platform's do: item not found gives itemNotFound; interaction not allowed
// (a locked keychain, or an item whose access list does not trust the
// running program), auth failed, no such keychain, not available and user
// canceled give accessDenied with the status; data that is not UTF-8 gives
// invalidData; anything else keychain(account, status).
//
// Thread safety: KeychainEnv is immutable and may be used from several
// threads at once; each read blocks while the keychain answers. Bounding the
// number of reads and the time spent is the caller's task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/job/JobEnvironment.hpp"
#include "core/keychain/KeychainEnvError.hpp"

namespace marnow {

class KeychainStore {
  public:
    virtual ~KeychainStore() = default;
    // The password text, or throws (a KeychainEnvError, or anything else).
    virtual std::string readPassword(std::string_view service, std::string_view account) const = 0;
};

class SecurityKeychainStore final : public KeychainStore {
  public:
    std::string readPassword(std::string_view service, std::string_view account) const override;
};

class KeychainEnv {
  public:
    struct Resolved {
        std::map<std::string, std::string, std::less<>> values;
        std::map<std::string, KeychainEnvError, std::less<>> failures;
    };

    KeychainEnv(std::shared_ptr<const KeychainStore> store, std::string service);

    const std::string& service() const noexcept { return service_; }

    Resolved resolveAll(const JobEnvironment& environment) const;
    std::string resolve(std::string_view account) const;
    std::string resolve(const EnvValue& value) const;

  private:
    void logFailure(std::string_view account, std::string_view error) const;

    std::string service_;
    std::shared_ptr<const KeychainStore> store_;
    TesselLog log_;
};

}  // namespace marnow
