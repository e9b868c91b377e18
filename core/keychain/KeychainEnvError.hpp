// KeychainEnvError: why a Keychain reference in a job's environment could not
// be resolved. Cases in order: itemNotFound(service, account),
// accessDenied(account, status), invalidData(account), keychain(account,
// status). Equality compares the case and every value.
//
// It is thrown by KeychainStore implementations and collected by
// KeychainEnv::resolveAll. what() and describe() give the same text, the
// case name with its labelled values:
//     itemNotFound(service: "com.tandry.quillon", account: "api-token")
//     accessDenied(account: "api-token", status: -25308 (the keychain is
//         locked or does not let this program read the item))
// (a status is followed by its meaning, keychainStatusMeaning).
// None of them ever holds item data.
//
// Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/keychain/KeychainStatus.hpp"

namespace marnow {

class KeychainEnvError : public std::exception {
  public:
    enum class Kind { itemNotFound, accessDenied, invalidData, keychain };

    static KeychainEnvError itemNotFound(std::string service, std::string account) {
        return KeychainEnvError(Kind::itemNotFound, std::move(service), std::move(account), 0);
    }
    static KeychainEnvError accessDenied(std::string account, OSStatus status) {
        return KeychainEnvError(Kind::accessDenied, {}, std::move(account), status);
    }
    static KeychainEnvError invalidData(std::string account) {
        return KeychainEnvError(Kind::invalidData, {}, std::move(account), 0);
    }
    static KeychainEnvError keychain(std::string account, OSStatus status) {
        return KeychainEnvError(Kind::keychain, {}, std::move(account), status);
    }

    Kind kind() const noexcept { return kind_; }
    // Empty except for itemNotFound.
    const std::string& service() const noexcept { return service_; }
    const std::string& account() const noexcept { return account_; }
    // 0 for itemNotFound and invalidData.
    OSStatus status() const noexcept { return status_; }

    const std::string& describe() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const KeychainEnvError& a, const KeychainEnvError& b) noexcept {
        return a.kind_ == b.kind_ && a.service_ == b.service_ && a.account_ == b.account_ &&
               a.status_ == b.status_;
    }

  private:
    KeychainEnvError(Kind kind, std::string service, std::string account, OSStatus status);

    Kind kind_;
    std::string service_;
    std::string account_;
    OSStatus status_;
    std::string text_;
};

}  // namespace marnow
