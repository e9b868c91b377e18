#include "MarnowUI/model/LedgerSetup.hpp"

#include <system_error>

#include "MarnowPlatform/launch/LaunchDirectories.hpp"
#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"

namespace marnow::ui {

LedgerSetupEnvironment LedgerSetupEnvironment::production() {
    return LedgerSetupEnvironment{KeychainLedgerKey::installedExecutables(), std::nullopt,
                                  std::string(KeychainLedgerKey::service), LedgerKeyPin::production(),
                                  KeychainLedgerSigner::currentExecutable()};
}

std::string LedgerSetup::corruptText(const std::string& why) {
    return "ledger.json cannot be used (" + why +
           "); nothing was written. If it is damaged, rebuild it with 'marnowctl ledger rebuild --yes'";
}

std::optional<std::string> LedgerSetup::whyUnusable(const HashLedger::LoadResult& read) {
    if (const std::string* why = read.ifCorrupt()) {
        return *why;
    }
    if (const HashLedger* ledger = read.ifOk(); ledger != nullptr && ledger->sealState == SealState::failed) {
        return std::string("its seal does not verify with the ledger key this program can load");
    }
    return std::nullopt;
}

bool LedgerSetup::isUsable(const HashLedger::LoadResult& read) {
    return read.isOk() && !whyUnusable(read);
}

std::optional<std::string> LedgerSetup::whyCannotRecord(const LedgerFile& ledger) {
    if (const auto why = whyUnusable(ledger.read())) {
        return "the hash ledger is unusable (" + *why + ")";
    }
    const std::shared_ptr<const LedgerSigner> signer = ledger.signer();
    if (!signer || !signer->sign("").has_value()) {
        return std::string(
            "cannot record the approval: this process cannot sign ledger entries (no runner ledger key it is "
            "trusted to read)");
    }
    return std::nullopt;
}

void LedgerSetup::initializeLedger(const std::string& supportDir, const LedgerSetupEnvironment& environment) {
    // 1. The key; what it returns is not needed here.
    (void)KeychainLedgerKey::provision(environment.trusted, environment.keychain, environment.service);

    // 2. A fresh signer, which reads the key just provisioned on first use.
    auto signer = std::make_shared<KeychainLedgerSigner>(
        [trusted = environment.trusted, keychain = environment.keychain, service = environment.service] {
            return KeychainLedgerKey::load(trusted, keychain, service);
        },
        environment.runningExecutable, environment.trusted, environment.pin);
    LedgerSigners::install(signer);

    // 3. The support folder.
    std::string failedAt;
    if (const int error = createDirectories(supportDir, 0700, &failedAt); error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot create the folder " + failedAt);
    }

    // 4. The ledger: written only when there is none.
    const LedgerFile ledger(supportDir, signer);
    const HashLedger::LoadResult current = ledger.read();
    if (const auto why = whyUnusable(current)) {
        throw LedgerSetupError(corruptText(*why));
    }
    if (current.isMissing()) {
        (void)ledger.update([](HashLedger&) {});
    }
}

}  // namespace marnow::ui
