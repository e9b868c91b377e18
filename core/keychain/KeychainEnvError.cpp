/*
 * Builds the message of a Keychain error once, at construction, from the case and the values that
 * case carries.
 */
#include "core/keychain/KeychainEnvError.hpp"

#include "core/json/JSON.hpp"

namespace marnow {
namespace {

// The status and, beside it, what it means.
std::string statusText(OSStatus status) {
    return std::to_string(status) + " (" + std::string(keychainStatusMeaning(status)) + ")";
}

// Written as a JSON string literal, so quotes and line breaks in a name are escaped and cannot
// blur where the value ends.
std::string quoted(const std::string& text) {
    std::string out;
    json::appendQuoted(out, text);
    return out;
}

}  // namespace

// The text is built from the members because the parameters have already been moved from. Storing
// it lets what() return a pointer without allocating.
KeychainEnvError::KeychainEnvError(Kind kind, std::string service, std::string account, OSStatus status)
    : kind_(kind), service_(std::move(service)), account_(std::move(account)), status_(status) {
    switch (kind_) {
        case Kind::itemNotFound:
            text_ = "itemNotFound(service: " + quoted(service_) + ", account: " + quoted(account_) + ")";
            break;
        case Kind::accessDenied:
            text_ = "accessDenied(account: " + quoted(account_) + ", status: " + statusText(status_) + ")";
            break;
        case Kind::invalidData:
            text_ = "invalidData(account: " + quoted(account_) + ")";
            break;
        case Kind::keychain:
            text_ = "keychain(account: " + quoted(account_) + ", status: " + statusText(status_) + ")";
            break;
    }
}

}  // namespace marnow
