// LedgerSigners: the process-wide ledger signer, which a LedgerFile made
// without a signer of its own uses.
//
// Each program installs its signer once at start, before it touches the
// ledger (the app, marnowctl and marnowd the Keychain signer; the privileged
// helper passes its RootOwnedLedgerSigner to its ledger file directly). A
// later install replaces the earlier one; there is no way to remove it.
//
// current() gives, in this order: the installed signer; in a test program
// that called installTestHarness(), one HMAC signer with a random key made
// once for the whole process (so tags made through one call verify through
// the next); otherwise an UnavailableLedgerSigner. Only test programs call
// installTestHarness(): a production program without a key must never get a
// signer that can sign.
//
// LedgerSignerRegistry is the state behind these functions; tests make their
// own instances to check the choice without touching the process's state.
//
// Thread safety: every member takes one mutex; signers handed out are
// immutable and may be used from any thread.
#pragma once

#include <memory>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/ledger/LedgerSigner.hpp"

namespace marnow {

class LedgerSignerRegistry {
  public:
    // Makes `signer` the configured one; a null signer is ignored.
    void install(std::shared_ptr<const LedgerSigner> signer) EXCLUDES(mutex_);
    std::shared_ptr<const LedgerSigner> current() EXCLUDES(mutex_);
    void installTestHarness() EXCLUDES(mutex_);

  private:
    Mutex mutex_;
    std::shared_ptr<const LedgerSigner> configured_ GUARDED_BY(mutex_);
    bool testHarness_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<const LedgerSigner> test_ GUARDED_BY(mutex_);
};

struct LedgerSigners {
    static void install(std::shared_ptr<const LedgerSigner> signer) { state().install(std::move(signer)); }
    static std::shared_ptr<const LedgerSigner> current() { return state().current(); }
    // For test programs only: see above.
    static void installTestHarness() { state().installTestHarness(); }

    static LedgerSignerRegistry& state();
};

}  // namespace marnow
