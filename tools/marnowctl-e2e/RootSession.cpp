// The settings window's root helper session for the end-to-end tests (see
// RootSession.hpp).
#include "tools/marnowctl-e2e/RootSession.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <cstdlib>
#include <iostream>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/helper/UnixHelperClient.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/sessions/RootHelperSession.hpp"
#include "core/Product.hpp"
#include "core/json/JSON.hpp"

namespace marnow::e2e {
namespace {

// The helper runs by hand in the tests: registered as far as the session
// can tell.
class RunningHelper final : public HelperRegistrar {
  public:
    HelperStatus status() const override { return HelperStatus::enabled; }
    void registerService() override {}
};

bool await(const QFuture<void>& future) {
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished()) {
        if (timer.elapsed() > 60000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void print(const char* step, const ui::RootHelperSession& session) {
    JSONValue::Array rows;
    for (const ui::RootJobRow& row : session.rowValues()) {
        rows.emplace_back(JSONValue::Object{{"label", JSONValue(row.label)},
                                            {"state", JSONValue(std::string(ui::word(row.state)))}});
    }
    const JSONValue line(JSONValue::Object{
        {"step", JSONValue(step)},
        {"message", session.messageText() ? JSONValue(*session.messageText()) : JSONValue(nullptr)},
        {"reachable", JSONValue(session.reachable())},
        {"rows", JSONValue(std::move(rows))}});
    std::cout << json::canonical(line) << std::endl;
}

}  // namespace

int rootSession(int argc, char** argv, const std::string& label) {
    QCoreApplication app(argc, argv);
    const char* home = std::getenv("HOME");
    const std::string support = std::string(home != nullptr ? home : "") + "/Library/Application Support/" +
                                std::string(Product::supportDirName);
    const RootHelperPaths paths = RootHelperPaths::production();
    auto authorization = std::make_shared<SecurityAdminAuthorizationProvider>(
        [](const std::string&) -> std::optional<AdminCredentials> {
            const char* user = std::getenv("MARNOW_E2E_ADMIN");
            std::string password;
            if (user == nullptr || !std::getline(std::cin, password)) {
                return std::nullopt;
            }
            return AdminCredentials(user, std::move(password));
        },
        paths.authoritySocketPath());
    ui::RootHelperSessionDependencies deps{
        std::make_shared<RootHelperRegistration>(
            std::make_shared<RunningHelper>(), [] { return std::optional<std::string>(); }, [] {},
            [] { return std::optional<std::string>(); }),
        std::make_shared<UnixHelperClient>(paths.socketPath, 5.0),
        JobStore::configured(support),
        authorization,
        nullptr,
        [] { return std::optional<std::string>(); },
        [] { return std::optional<std::string>(); }};
    ui::RootHelperSession session(std::move(deps));

    if (!await(session.refresh())) {
        return 1;
    }
    print("listed", session);
    session.beginApproval(label);
    if (!session.pending()) {
        std::cerr << "Marnow: " << label << " cannot be approved\n";
        return 1;
    }
    if (!await(session.confirmApproval())) {
        return 1;
    }
    print("approved", session);
    if (!await(session.revoke(label))) {
        return 1;
    }
    print("revoked", session);
    return 0;
}

}  // namespace marnow::e2e
