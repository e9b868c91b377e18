#include "MarnowUI/sessions/JobControlClient.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>

#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/ScriptedControlServer.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::ScriptedControlServer;

IPCRequest request(std::string id, IPCVerb verb = IPCVerb::list) {
    IPCRequest r;
    r.id = std::move(id);
    r.verb = verb;
    return r;
}

const CtlTransportError* transport(const CtlSendResult& result) {
    return std::get_if<CtlTransportError>(&result);
}

class JobControlClientTest : public ::testing::Test {
  protected:
    marnow::test::TempDir dir{"ui-client"};
    std::string socket = dir.file("control.sock");
};

TEST_F(JobControlClientTest, AMissingSocketFailsAtOnce) {
    const LiveJobControlClient client(socket);
    QElapsedTimer timer;
    timer.start();
    const CtlSendResult result = test::awaitFuture(client.send(request("app-1")));
    EXPECT_LT(timer.elapsed(), 2000);
    ASSERT_TRUE(transport(result));
    EXPECT_EQ(transport(result)->kind, CtlTransportError::Kind::unreachable);
    EXPECT_EQ(transport(result)->text, "No such file or directory");
}

TEST_F(JobControlClientTest, ASilentDaemonNeverBlocksTheGuiThread) {
    ScriptedControlServer server(socket);
    server.then(ScriptedControlServer::silence());
    const LiveJobControlClient client(socket, 2.0);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    QFuture<CtlSendResult> pending = client.send(request("app-1"));
    // The GUI thread keeps handling events while the exchange waits.
    test::awaitCondition([&] { return ticks >= 5; }, "five timer ticks");
    EXPECT_FALSE(pending.isFinished());
    const CtlSendResult result = test::awaitFuture(pending);
    ASSERT_TRUE(transport(result));
    EXPECT_EQ(transport(result)->kind, CtlTransportError::Kind::unreachable);
    EXPECT_EQ(transport(result)->text, "no answer within 2 s");
}

TEST_F(JobControlClientTest, AnswersAndFailuresComeBackAsValues) {
    ScriptedControlServer server(socket);
    server.then(ScriptedControlServer::error(IPCErrorCode::rateLimited, "too soon"))
        .then(ScriptedControlServer::success(JSONValue::object({{"jobs", 3}})))
        .then(ScriptedControlServer::garbage("not a response\n"))
        .then(ScriptedControlServer::earlyClose());
    const LiveJobControlClient client(socket);

    // An error reply is a success of the exchange, judged by the caller.
    CtlSendResult result = test::awaitFuture(client.send(request("app-1", IPCVerb::reload)));
    ASSERT_TRUE(std::holds_alternative<IPCResponse>(result));
    const IPCResponse& refused = std::get<IPCResponse>(result);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), IPCErrorCode::rateLimited);
    EXPECT_EQ(refused.error->message(), "too soon");
    EXPECT_EQ(refused.id, "app-1");

    result = test::awaitFuture(client.send(request("app-2", IPCVerb::reload)));
    ASSERT_TRUE(std::holds_alternative<IPCResponse>(result));
    EXPECT_EQ(std::get<IPCResponse>(result).result, JSONValue::object({{"jobs", 3}}));

    result = test::awaitFuture(client.send(request("app-3")));
    ASSERT_TRUE(transport(result));
    EXPECT_EQ(*transport(result), CtlTransportError::protocolViolation(
                                      "the daemon answered with something that is not a response"));

    result = test::awaitFuture(client.send(request("app-4")));
    ASSERT_TRUE(transport(result));
    EXPECT_EQ(*transport(result),
              CtlTransportError::notAnswering("the daemon closed the connection without answering"));

    const std::vector<IPCRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].verb, IPCVerb::reload);
    EXPECT_EQ(seen[3].id, "app-4");
}

TEST_F(JobControlClientTest, SendsRunSideBySide) {
    ScriptedControlServer server(socket);
    server.then(ScriptedControlServer::silence()).then(ScriptedControlServer::success());
    const LiveJobControlClient client(socket, 5.0);
    QFuture<CtlSendResult> slow = client.send(request("app-slow"));
    test::awaitCondition([&] { return server.requests().size() == 1; }, "the first request");
    QFuture<CtlSendResult> quick = client.send(request("app-quick"));
    const CtlSendResult answered = test::awaitFuture(quick);
    EXPECT_TRUE(std::holds_alternative<IPCResponse>(answered));
    EXPECT_FALSE(slow.isFinished());
    server.release();
    const CtlSendResult dropped = test::awaitFuture(slow);
    ASSERT_TRUE(transport(dropped));
    EXPECT_EQ(transport(dropped)->text, "the daemon closed the connection without answering");
}

TEST(AppRequestIdTest, NamesThisProcess) {
    EXPECT_EQ(appRequestIdPrefix(), "app-" + std::to_string(::getpid()));
}

}  // namespace
}  // namespace marnow::ui
