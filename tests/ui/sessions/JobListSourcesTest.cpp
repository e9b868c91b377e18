#include <gtest/gtest.h>
#include <sys/stat.h>

#include "MarnowUI/sessions/DetectedPlistNoticeSource.hpp"
#include "MarnowUI/sessions/FullDiskAccessSource.hpp"
#include "core/json/JSON.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/ScriptedControlServer.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::ScriptedControlServer;
using test::SupportFixture;

class JobListSourcesTest : public ::testing::Test {
  protected:
    JobListSourcesTest() { ::mkdir((dir.path() + "/run").c_str(), 0700); }
    std::shared_ptr<const JobControlClient> client() const {
        return std::make_shared<LiveJobControlClient>(socket, 2.0);
    }
    marnow::test::TempDir dir{"ui-sources"};
    std::string socket = dir.path() + "/run/control.sock";
};

TEST_F(JobListSourcesTest, HealthAnswersMapToAStatusUnderOneId) {
    using S = FullDiskAccessStatus;
    HealthFullDiskAccessSource source(client());
    // Daemon not running.
    EXPECT_EQ(test::awaitFuture(source.currentStatus()), S::unknown);

    ScriptedControlServer server(socket);
    struct Case {
        ScriptedControlServer::Step step;
        S status;
    };
    const std::vector<Case> cases = {
        {ScriptedControlServer::success(JSONValue::object({{"fullDiskAccess", "granted"}})), S::granted},
        {ScriptedControlServer::success(JSONValue::object({{"fullDiskAccess", "missing"}})), S::missing},
        {ScriptedControlServer::success(JSONValue::object({{"fullDiskAccess", "unknown"}})), S::unknown},
        {ScriptedControlServer::success(JSONValue::object({{"fullDiskAccess", "maybe"}})), S::unknown},
        {ScriptedControlServer::success(JSONValue::object({{"fullDiskAccess", 1}})), S::unknown},
        {ScriptedControlServer::success(JSONValue::object({{"other", "granted"}})), S::unknown},
        {ScriptedControlServer::error(IPCErrorCode::rateLimited, "slow"), S::unknown},
        {ScriptedControlServer::garbage("nonsense\n"), S::unknown},
    };
    for (const Case& c : cases) {
        server.then(c.step);
        EXPECT_EQ(test::awaitFuture(source.currentStatus()), c.status);
    }
    for (const IPCRequest& request : server.requests()) {
        EXPECT_EQ(request.id, appRequestIdPrefix() + "-h");
        EXPECT_EQ(request.verb, IPCVerb::health);
        EXPECT_EQ(request.lines, 50);
        EXPECT_FALSE(request.label);
    }
    EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(JobListSourcesTest, DetectedNoticesCountTheirRequestsAndHonourDismissals) {
    AbsorbedDetectedPlistSource source(dir.path(), client());
    EXPECT_EQ(source.dismissedPath(), dir.path() + "/dismissed-detected-plists.json");
    // Daemon not running: nothing, and no file read or written.
    EXPECT_TRUE(test::awaitFuture(source.activeDetectedPlists()).empty());

    ScriptedControlServer server(socket);
    const JSONValue absorbed = json::parse(R"({"absorbed":[
        {"kind":"detectedPlist","label":"a","plist":"/p/a.plist","at":10},
        {"kind":"detectedPlist","label":"b","plist":"/p/b.plist","at":20}]})")
                                   .value();
    server.then(ScriptedControlServer::success(absorbed)).then(ScriptedControlServer::success(absorbed));
    const std::vector<DetectedPlistItem> shown = test::awaitFuture(source.activeDetectedPlists());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].label, "b");
    test::awaitFuture(source.dismissAll({shown[0]}));
    const std::vector<DetectedPlistItem> after = test::awaitFuture(source.activeDetectedPlists());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].label, "a");

    const std::vector<IPCRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].id, appRequestIdPrefix() + "-dp2");
    EXPECT_EQ(requests[1].id, appRequestIdPrefix() + "-dp3");
    EXPECT_EQ(requests[0].verb, IPCVerb::absorbed);
    EXPECT_EQ(requests[0].lines, 50);
    EXPECT_EQ(source.counter(), 3);
}

}  // namespace
}  // namespace marnow::ui
