// marnowctl-e2e: the control tool as the end-to-end tests drive it. The same
// command library and live environment as marnowctl, except that the owner's
// presence is always confirmed and the ledger key can be created, so that
// approvals run without a terminal or a password. Built only with the tests
// and never installed: in a development build's program folder it takes the
// app's place among the programs the ledger key trusts.
//
// It also does the app's part of approving a root job, which the tool has no
// verb for:
//
//   Marnow root-approve LABEL
//
// sends the privileged helper `begin` with the spec of the job file LABEL
// (in $HOME's support folder), obtains an administrator authorization from
// the helper's authority for the user named by MARNOW_E2E_ADMIN with the
// password read from standard input (where a person would type it into the
// app's dialog), and sends `approve`. It prints the helper's answer as one
// JSON line and exits 0 when the job was approved, 1 otherwise.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/helper/UnixHelperClient.hpp"
#include "core/Product.hpp"
#include "core/helper/HelperCodec.hpp"
#include "core/helper/RootJobSpec.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/ledger/LedgerHash.hpp"

#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "cli/CtlEnvironment.hpp"
#include "cli/CtlMain.hpp"

namespace {

int rootApprove(const std::string& label) {
    using namespace marnow;
    const char* home = std::getenv("HOME");
    const std::string path = std::string(home != nullptr ? home : "") + "/Library/Application Support/" +
                             std::string(Product::supportDirName) + "/jobs/" + label + ".json";
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    RootJobSpec spec;
    try {
        spec = RootJobSpec::fromJob(JobDefinition::decode(bytes.str()));
    } catch (const std::exception& error) {
        std::cerr << "Marnow: " << path << ": " << error.what() << "\n";
        return 1;
    }
    const RootHelperPaths paths = RootHelperPaths::production();
    const auto begun = UnixHelperClient::exchange(
        HelperRequest("app-begin", HelperVerb::begin, std::nullopt, spec), paths.socketPath, 5);
    const HelperResponse* begin = begun.response();
    if (begin == nullptr || !begin->result || begin->result->find("nonce") == nullptr) {
        std::cout << (begin != nullptr ? HelperCodec::encode(*begin) : begun.transportError()->description())
                  << "\n";
        return 1;
    }
    const auto provider = std::make_shared<SecurityAdminAuthorizationProvider>(
        [](const std::string&) -> std::optional<AdminCredentials> {
            const char* user = std::getenv("MARNOW_E2E_ADMIN");
            std::string password;
            if (user == nullptr || !std::getline(std::cin, password)) {
                return std::nullopt;
            }
            return AdminCredentials(user, std::move(password));
        },
        paths.authoritySocketPath());
    const std::optional<std::string> form =
        provider->externalForm("Approve the root job " + label, std::string(RootJobAuthorization::right))
            .get();
    if (!form) {
        std::cout << "no administrator authorization\n";
        return 1;
    }
    const auto approved = UnixHelperClient::exchange(
        HelperRequest("app-approve", HelperVerb::approve, std::nullopt, std::nullopt, *form,
                      LedgerHash::sha256Hex(spec.canonicalData()), begin->result->find("nonce")->asString()),
        paths.socketPath, 15);
    provider->release(*form);
    const HelperResponse* answer = approved.response();
    std::cout << (answer != nullptr ? HelperCodec::encode(*answer) : approved.transportError()->description())
              << "\n";
    return answer != nullptr && answer->result ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "root-approve") {
        std::exit(rootApprove(argv[2]));
    }
    (void)marnow::installKeychainLedgerSigner();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    marnow::CtlEnvironment environment = marnow::CtlEnvironment::live();
    environment.ownerPresence = [](const std::string&) { return true; };
    environment.provisionLedgerKey = [] {
        try {
            (void)marnow::KeychainLedgerKey::provision(marnow::KeychainLedgerKey::installedExecutables());
            return true;
        } catch (...) {
            return false;
        }
    };
    // A fresh home has no keychain at all, which isAbsent() does not count
    // as absent; here only a key that loads exists.
    environment.ledgerKeyExists = [] {
        return marnow::KeychainLedgerKey::load(marnow::KeychainLedgerKey::installedExecutables()).has_value();
    };
    std::exit(marnow::ctlMain(arguments, environment));
}
