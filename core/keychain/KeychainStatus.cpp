#include "core/keychain/KeychainStatus.hpp"

namespace marnow {

std::string_view keychainStatusMeaning(OSStatus status) noexcept {
    switch (status) {
        case KeychainStatus::success:
            return "success";
        case KeychainStatus::userCanceled:
            return "canceled by the user";
        case KeychainStatus::param:
            return "invalid parameter";
        case KeychainStatus::notAvailable:
            return "no keychain is available";
        case KeychainStatus::readOnly:
            return "the keychain is read-only";
        case KeychainStatus::authFailed:
            return "authorization failed";
        case KeychainStatus::noSuchKeychain:
            return "no such keychain";
        case KeychainStatus::duplicateItem:
            return "the item already exists";
        case KeychainStatus::itemNotFound:
            return "item not found";
        case KeychainStatus::interactionNotAllowed:
            return "the keychain is locked or does not let this program read the item";
        case KeychainStatus::invalidKeychain:
            return "the keychain is not valid";
        case KeychainStatus::ioError:
            return "input/output error";
        case KeychainStatus::decode:
            return "the data cannot be decoded";
        default:
            return "keychain error";
    }
}

}  // namespace marnow
