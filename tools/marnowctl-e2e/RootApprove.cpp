// The app's part of approving a root job, for the end-to-end tests (see
// RootApprove.hpp).
#include "tools/marnowctl-e2e/RootApprove.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/helper/UnixHelperClient.hpp"
#include "core/Product.hpp"
#include "core/helper/HelperCodec.hpp"
#include "core/helper/RootJobSpec.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow::e2e {

int rootApprove(const std::string& label) {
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
    const AdminAuthorizationAnswer authorization =
        provider->answer("Approve the root job " + label, std::string(RootJobAuthorization::right)).get();
    const std::optional<std::string>& form = authorization.externalForm;
    if (!form) {
        std::cout << "no administrator authorization"
                  << (authorization.authorityBusy ? ": " + std::string(AdminAuthorizationAnswer::busyText)
                                                  : "")
                  << "\n";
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

}  // namespace marnow::e2e
