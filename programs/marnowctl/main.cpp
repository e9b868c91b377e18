// marnowctl: the owner's command-line control tool. Installs the process-wide
// ledger signer, builds the live environment, hands every argument after the
// program name to ctlMain unchanged and exits with its status. Every verb,
// option, message and exit status belongs to the command library.
#include <cstdlib>
#include <string>
#include <vector>

#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "cli/CtlEnvironment.hpp"
#include "cli/CtlMain.hpp"

namespace {

// Installs the ledger signer every ledger operation of this process uses,
// before anything else runs: the Keychain signer, whose key is loaded on first
// use only when this executable is one of the installed ones, and checked
// against the root-owned pin.
void installLedgerSigner() {
    (void)marnow::installKeychainLedgerSigner();
}

}  // namespace

int main(int argc, char** argv) {
    installLedgerSigner();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    const std::int32_t status = [&] {
        const marnow::CtlEnvironment environment = marnow::CtlEnvironment::live();
        return marnow::ctlMain(arguments, environment);
    }();
    std::exit(status);
}
