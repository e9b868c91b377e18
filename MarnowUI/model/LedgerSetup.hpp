// LedgerSetup: the app's first-start set-up of the ledger, the work behind
// onboarding's "Initialize Ledger". Safe to run again on an account that is
// already set up.
//
// initializeLedger(supportDir) runs four steps and throws the error of the
// first one that fails, unchanged (earlier steps are not undone):
//   1. provision the ledger key in the keychain (an item of ours is reused;
//      none: a new random key; anything else: LedgerKeyError);
//   2. install a new Keychain signer process-wide (the keychain is read on
//      its first use, so it sees the key just provisioned);
//   3. create the support folder and missing parents with mode 0700 (an
//      existing folder keeps its mode; a failure: std::system_error);
//   4. read the ledger: missing → an update that changes nothing writes an
//      empty signed ledger under ledger.lock (LedgerError on failure); ok →
//      nothing; corrupt, or a seal that does not verify → LedgerSetupError "ledger.json cannot be used
//      (<why>); nothing was written. If it is damaged, rebuild it with
//      'marnowctl ledger rebuild --yes'", the file left as it is.
//
// The environment says which keychain, service, trusted executables, pin and
// running executable the signer is built with; production() is what the
// program entry uses.
//
// Blocks while it talks to the keychain and the file system: run it on a
// detached task. Safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "core/ledger/HashLedger.hpp"

namespace marnow::ui {

class LedgerSetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct LedgerSetupEnvironment {
    std::vector<std::string> trusted;
    std::optional<KeychainRef> keychain;  // nothing: the login keychain
    std::string service;
    LedgerKeyPin pin;
    std::optional<std::string> runningExecutable;

    static LedgerSetupEnvironment production();
};

struct LedgerSetup {
    LedgerSetup() = delete;

    static void initializeLedger(const std::string& supportDir, const LedgerSetupEnvironment& environment =
                                                                    LedgerSetupEnvironment::production());

    // The text of a damaged ledger's refusal.
    static std::string corruptText(const std::string& why);
    // Why a ledger as read cannot be used: a corrupt file's message, or a
    // seal that this process's signer does not verify (a key lost and made
    // anew, or a key it cannot load). Nothing for a usable or missing one.
    static std::optional<std::string> whyUnusable(const HashLedger::LoadResult& read);
    // The ledger reads and its seal holds: onboarding's "ready".
    static bool isUsable(const HashLedger::LoadResult& read);
    // Why an approval could not be recorded in `ledger` now, checked before
    // the owner is asked for a password: "the hash ledger is unusable
    // (<why>)" for a ledger that does not read or whose seal fails, "cannot
    // record the approval: this process cannot sign ledger entries (no
    // runner ledger key it is trusted to read)" without a signer that signs.
    // Nothing when it can (a missing ledger is made by the first approval).
    // Reads the ledger and may ask the keychain: not on the GUI thread.
    static std::optional<std::string> whyCannotRecord(const LedgerFile& ledger);
};

}  // namespace marnow::ui
