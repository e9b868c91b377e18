// KeychainLedgerSigner: the ledger signer of the app, marnowctl and marnowd.
// It loads the ledger key from the login keychain on first use, only inside
// one of the trusted executables, and signs with it only when the key's
// root-owned pin is absent or matches.
//
// Construction: every trusted path and the running executable are compared
// with their symbolic links resolved. When the running executable is absent
// or not one of the trusted paths, the load function is dropped: such a
// signer never reads the keychain and never signs.
//
// Loading (by sign, verify, pinState and keyFingerprint, under the signer's
// mutex, so concurrent first uses wait for one keychain read and one pin
// check): no key leaves the signer unloaded and the next use tries again; a
// key is checked against the pin and kept for the life of the object with
// its pin state and SHA-256, together with an HMAC signer only when the pin
// is absent or matches. A key replaced in the keychain or a pin written later
// is seen only by a new process.
//
// sign() gives nothing and verify() false without a usable key (no key, pin
// mismatch or untrusted); tags are computed outside the mutex. pinState() is
// notChecked and keyFingerprint() nothing until a key was loaded. Nothing is
// thrown; the key is never logged.
//
// installKeychainLedgerSigner() is the start-up wiring of the app, marnowctl
// and marnowd: a signer over KeychainLedgerKey::load with the installed
// executables, the running executable and the production pin, installed as
// the process-wide signer (LedgerSigners) and handed back so that health
// output can show its pin state and fingerprint.
//
// Thread safety: share freely between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/keychain/LedgerKeyPinState.hpp"
#include "core/ledger/LedgerSigner.hpp"

namespace marnow {

class KeychainLedgerSigner final : public LedgerSigner {
  public:
    using LoadFunction = std::function<std::optional<std::string>()>;

    KeychainLedgerSigner(LoadFunction load, const std::optional<std::string>& runningExecutable,
                         const std::vector<std::string>& trusted, LedgerKeyPin pin);

    // The path of the running program, from /proc/self/exe.
    static std::optional<std::string> currentExecutable();

    std::optional<std::string> sign(std::string_view message) const override;
    bool verify(std::string_view signature, std::string_view message) const override;

    LedgerKeyPinState pinState() const;
    std::optional<LedgerKeyFingerprint> keyFingerprint() const;

  private:
    struct Loaded {
        std::shared_ptr<const HMACLedgerSigner> signer;  // null unless the key may be used
        LedgerKeyPinState pin;
        std::string fingerprint;
    };
    std::optional<Loaded> loaded() const EXCLUDES(mutex_);

    mutable Mutex mutex_;
    mutable std::optional<Loaded> cached_ GUARDED_BY(mutex_);
    LoadFunction load_;
    LedgerKeyPin pin_;
};

// Builds the production signer and installs it process-wide; call once at
// start, before the ledger is touched.
std::shared_ptr<KeychainLedgerSigner> installKeychainLedgerSigner();

}  // namespace marnow
