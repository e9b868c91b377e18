#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"

#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/keychain/LegacyKeychainCalls.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {

KeychainLedgerSigner::KeychainLedgerSigner(LoadFunction load,
                                           const std::optional<std::string>& runningExecutable,
                                           const std::vector<std::string>& trusted, LedgerKeyPin pin)
    : pin_(std::move(pin)) {
    std::set<std::string> resolved;
    for (const auto& path : trusted) {
        resolved.insert(resolvingSymlinks(path));
    }
    if (runningExecutable && resolved.contains(resolvingSymlinks(*runningExecutable))) {
        load_ = std::move(load);
    } else {
        load_ = [] { return std::optional<std::string>(); };
    }
}

std::optional<std::string> KeychainLedgerSigner::currentExecutable() {
    return runningExecutablePath();
}

std::optional<KeychainLedgerSigner::Loaded> KeychainLedgerSigner::loaded() const {
    const MutexLock lock(mutex_);
    if (cached_) {
        return cached_;
    }
    std::optional<std::string> key;
    try {
        key = load_ ? load_() : std::nullopt;
    } catch (...) {
        key.reset();  // a load that fails is a key that is not there
    }
    if (!key) {
        return std::nullopt;
    }
    Loaded result;
    result.pin = pin_.check(*key);
    if (result.pin == LedgerKeyPinState::absent || result.pin == LedgerKeyPinState::match) {
        result.signer = std::make_shared<const HMACLedgerSigner>(*key);
    }
    result.fingerprint = LedgerHash::sha256Hex(*key);
    secureErase(key->data(), key->size());
    cached_ = std::move(result);
    return cached_;
}

std::optional<std::string> KeychainLedgerSigner::sign(std::string_view message) const {
    const auto state = loaded();
    if (!state || !state->signer) {
        return std::nullopt;
    }
    return state->signer->sign(message);
}

bool KeychainLedgerSigner::verify(std::string_view signature, std::string_view message) const {
    const auto state = loaded();
    return state && state->signer && state->signer->verify(signature, message);
}

LedgerKeyPinState KeychainLedgerSigner::pinState() const {
    const auto state = loaded();
    return state ? state->pin : LedgerKeyPinState::notChecked;
}

std::optional<LedgerKeyFingerprint> KeychainLedgerSigner::keyFingerprint() const {
    const auto state = loaded();
    if (!state) {
        return std::nullopt;
    }
    return LedgerKeyFingerprint(state->fingerprint, state->pin);
}

std::shared_ptr<KeychainLedgerSigner> installKeychainLedgerSigner() {
    const auto& trusted = KeychainLedgerKey::installedExecutables();
    auto signer = std::make_shared<KeychainLedgerSigner>(
        [trusted] { return KeychainLedgerKey::load(trusted, std::nullopt, KeychainLedgerKey::service); },
        KeychainLedgerSigner::currentExecutable(), trusted, LedgerKeyPin::production());
    LedgerSigners::install(signer);
    return signer;
}

}  // namespace marnow
