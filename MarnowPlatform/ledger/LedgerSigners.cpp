#include "MarnowPlatform/ledger/LedgerSigners.hpp"

#include <stdexcept>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/UnavailableLedgerSigner.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"

namespace marnow {

void LedgerSignerRegistry::install(std::shared_ptr<const LedgerSigner> signer) {
    if (!signer) {
        return;
    }
    const MutexLock lock(mutex_);
    configured_ = std::move(signer);
}

void LedgerSignerRegistry::installTestHarness() {
    const MutexLock lock(mutex_);
    testHarness_ = true;
}

std::shared_ptr<const LedgerSigner> LedgerSignerRegistry::current() {
    const MutexLock lock(mutex_);
    if (configured_) {
        return configured_;
    }
    if (testHarness_) {
        if (!test_) {
            unsigned char key[HMACLedgerSigner::kKeySize];
            if (!fillRandom(key, sizeof key)) {
                throw std::runtime_error("no secure random bytes for the test ledger key");
            }
            test_ = std::make_shared<const HMACLedgerSigner>(
                std::string_view(reinterpret_cast<const char*>(key), sizeof key));
            secureErase(key, sizeof key);
        }
        return test_;
    }
    return std::make_shared<const UnavailableLedgerSigner>();
}

LedgerSignerRegistry& LedgerSigners::state() {
    static LedgerSignerRegistry registry;
    return registry;
}

}  // namespace marnow
