#include "MarnowPlatform/keychain/KeychainEnv.hpp"

#include "MarnowPlatform/keychain/LegacyKeychainCalls.hpp"
#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"
#include "core/Product.hpp"
#include "core/text/UTF8.hpp"

namespace marnow {
namespace {

[[noreturn]] void throwForStatus(OSStatus status, std::string_view service, std::string_view account) {
    switch (status) {
        case KeychainStatus::itemNotFound:
            throw KeychainEnvError::itemNotFound(std::string(service), std::string(account));
        case KeychainStatus::interactionNotAllowed:
        case KeychainStatus::authFailed:
        case KeychainStatus::noSuchKeychain:
        case KeychainStatus::notAvailable:
        case KeychainStatus::userCanceled:
            throw KeychainEnvError::accessDenied(std::string(account), status);
        default:
            throw KeychainEnvError::keychain(std::string(account), status);
    }
}

}  // namespace

std::string SecurityKeychainStore::readPassword(std::string_view service, std::string_view account) const {
    return LegacyKeychainCalls::withUserInteractionDisallowed([&]() -> std::string {
        const auto calls = legacyKeychain();
        const auto keychain = LoginKeychain::pinned();
        if (!keychain) {
            throwForStatus(KeychainStatus::noSuchKeychain, service, account);
        }
        std::optional<KeychainItemRef> item;
        OSStatus status = calls->copyItem(*keychain, service, account, item);
        if (status == KeychainStatus::success && !item) {
            status = KeychainStatus::itemNotFound;
        }
        if (status != KeychainStatus::success) {
            throwForStatus(status, service, account);
        }
        std::optional<std::string> data;
        status = calls->copyItemData(*item, data);
        if (status != KeychainStatus::success) {
            throwForStatus(status, service, account);
        }
        if (!data || !isWellFormedUTF8(*data)) {
            if (data) {
                secureErase(data->data(), data->size());
            }
            throw KeychainEnvError::invalidData(std::string(account));
        }
        return std::move(*data);
    });
}

KeychainEnv::KeychainEnv(std::shared_ptr<const KeychainStore> store, std::string service)
    : service_(std::move(service)),
      store_(std::move(store)),
      log_("keychain", std::string(Product::bundleId)) {}

void KeychainEnv::logFailure(std::string_view account, std::string_view error) const {
    log_.error("keychain.resolve.failed", {{"account", std::string(account)}, {"error", std::string(error)}});
}

std::string KeychainEnv::resolve(std::string_view account) const {
    try {
        return store_->readPassword(service_, account);
    } catch (const KeychainEnvError& error) {
        logFailure(account, error.describe());
        throw;
    } catch (const std::exception& error) {
        logFailure(account, error.what());
        throw;
    } catch (...) {
        logFailure(account, "unknown error");
        throw;
    }
}

std::string KeychainEnv::resolve(const EnvValue& value) const {
    if (const auto* literal = value.ifLiteral()) {
        return *literal;
    }
    return resolve(value.ifKeychain()->account);
}

KeychainEnv::Resolved KeychainEnv::resolveAll(const JobEnvironment& environment) const {
    Resolved out;
    for (const auto& [name, value] : environment.values) {
        if (const auto* literal = value.ifLiteral()) {
            out.values.emplace(name, *literal);
            continue;
        }
        const std::string& account = value.ifKeychain()->account;
        try {
            out.values.emplace(name, store_->readPassword(service_, account));
        } catch (const KeychainEnvError& error) {
            logFailure(account, error.describe());
            out.failures.emplace(name, error);
        } catch (const std::exception& error) {
            logFailure(account, error.what());
            out.failures.emplace(name, KeychainEnvError::keychain(name, -1));
        } catch (...) {
            logFailure(account, "unknown error");
            out.failures.emplace(name, KeychainEnvError::keychain(name, -1));
        }
    }
    return out;
}

}  // namespace marnow
