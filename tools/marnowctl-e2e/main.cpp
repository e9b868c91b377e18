// marnowctl-e2e: the control tool as the end-to-end tests drive it. The same
// command library and live environment as marnowctl, except that the owner's
// presence is always confirmed, so that approvals run without a terminal or
// a password. Built only with the tests and never installed: in a
// development build's program folder it takes the app's place among the
// programs the ledger key trusts.
#include <cstdlib>
#include <string>
#include <vector>

#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "cli/CtlEnvironment.hpp"
#include "cli/CtlMain.hpp"
#include "tools/marnowctl-e2e/RootApprove.hpp"
#ifdef MARNOW_E2E_ROOT_SESSION
#include "tools/marnowctl-e2e/RootSession.hpp"
#endif

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "root-approve") {
        std::exit(marnow::e2e::rootApprove(argv[2]));
    }
#ifdef MARNOW_E2E_ROOT_SESSION
    if (argc == 3 && std::string(argv[1]) == "root-session") {
        std::exit(marnow::e2e::rootSession(argc, argv, argv[2]));
    }
#endif
    (void)marnow::installKeychainLedgerSigner();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    marnow::CtlEnvironment environment = marnow::CtlEnvironment::live();
    environment.ownerPresence = [](const std::string&) { return true; };
    std::exit(marnow::ctlMain(arguments, environment));
}
