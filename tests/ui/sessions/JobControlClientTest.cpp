#include "MarnowUI/sessions/JobControlClient.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <cstring>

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

// A connect that fails means that no scheduler runs only when nobody holds
// the socket: a missing socket and one left behind by a scheduler that
// ended are nobody's; a listener this process cannot connect to (here: its
// path is too long for a connect) still holds it, and is someone who did
// not answer.
TEST_F(JobControlClientTest, AFailedConnectIsNoSchedulerOnlyWhenNobodyHoldsTheSocket) {
    const LiveJobControlClient missing(socket);
    CtlSendResult result = test::awaitFuture(missing.send(request("app-1")));
    ASSERT_TRUE(transport(result));
    EXPECT_FALSE(transport(result)->connected);

    // Left behind: bound, then its listener closed.
    const auto listenAt = [](const std::string& folder, const std::string& name) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string at = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
        std::memcpy(address.sun_path, at.data(), at.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << at;
        EXPECT_EQ(::listen(fd, 4), 0);
        ::close(dirFd);
        return fd;
    };
    ::close(listenAt(dir.path(), "control.sock"));
    result = test::awaitFuture(missing.send(request("app-2")));
    ASSERT_TRUE(transport(result));
    EXPECT_EQ(transport(result)->text, "Connection refused");
    EXPECT_FALSE(transport(result)->connected);

    const std::string deep = dir.file(std::string(120, 'd'));
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    const int listener = listenAt(deep, "control.sock");
    const LiveJobControlClient held(deep + "/control.sock");
    result = test::awaitFuture(held.send(request("app-3")));
    ::close(listener);
    ASSERT_TRUE(transport(result));
    EXPECT_EQ(transport(result)->kind, CtlTransportError::Kind::unreachable);
    EXPECT_TRUE(transport(result)->connected) << transport(result)->text;
    EXPECT_NE(transport(result)->text.find(", and something still holds that socket"), std::string::npos)
        << transport(result)->text;
}

TEST(AppRequestIdTest, NamesThisProcess) {
    EXPECT_EQ(appRequestIdPrefix(), "app-" + std::to_string(::getpid()));
}

}  // namespace
}  // namespace marnow::ui
