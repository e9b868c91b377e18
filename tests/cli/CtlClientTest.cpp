#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "cli/CtlClient.hpp"
#include "cli/CtlRunner.hpp"
#include "tests/cli/CtlTestSupport.hpp"

namespace marnow {
namespace {

using test::RawServer;

IPCRequest listRequest() {
    IPCRequest request;
    request.id = "t-1";
    request.verb = IPCVerb::list;
    return request;
}

CtlTransportError failureOf(const CtlSendResult& result) {
    if (const auto* failure = std::get_if<CtlTransportError>(&result)) {
        return *failure;
    }
    return CtlTransportError::unreachable("<a response>");
}

class CtlClientTest : public ::testing::Test {
  protected:
    test::TempDir dir{"ctl-client"};
    std::string path = dir.file("s.sock");
};

TEST_F(CtlClientTest, PathLengthIsCheckedBeforeAnySocket) {
    std::string path103 = dir.path() + "/";
    path103 += std::string(103 - path103.size(), 'p');
    ASSERT_EQ(path103.size(), 103u);
    // 103 bytes is tried: the system's text for a missing file
    EXPECT_EQ(failureOf(CtlClient::send(listRequest(), path103, 1)),
              CtlTransportError::unreachable(std::strerror(ENOENT)));
    EXPECT_EQ(failureOf(CtlClient::send(listRequest(), path103 + "p", 1)),
              CtlTransportError::unreachable("socket path is longer than 103 bytes"));
}

TEST_F(CtlClientTest, AnswersThatAreNoResponses) {
    struct Case {
        std::string reply;  // written after the request line was read; the connection then closes
        CtlTransportError expected;
    };
    const std::vector<Case> cases = {
        {"", CtlTransportError::notAnswering("the daemon closed the connection without answering")},
        {"not json\n",
         CtlTransportError::protocolViolation("the daemon answered with something that is not a response")},
        {"\n",
         CtlTransportError::protocolViolation("the daemon answered with something that is not a response")},
        {R"({"ok":true,"v":2,"result":1})"
         "\n",
         CtlTransportError::protocolViolation("the daemon answered with something that is not a response")},
        // a line without its line feed before the end of the stream
        {R"({"id":"t-1","ok":true,"result":1,"v":1})",
         CtlTransportError::notAnswering("the daemon closed the connection without answering")},
    };
    for (const auto& c : cases) {
        RawServer server(path, [&](int fd) {
            RawServer::readLine(fd);
            RawServer::writeAll(fd, c.reply);
        });
        EXPECT_EQ(failureOf(CtlClient::send(listRequest(), path, 5)), c.expected) << c.reply;
    }
}

// Nothing listening at the socket is told apart from a daemon that listens
// but does not answer: only the first is one that a start would mend.
TEST_F(CtlClientTest, NothingListeningIsNotADaemonThatDoesNotAnswer) {
    EXPECT_FALSE(failureOf(CtlClient::send(listRequest(), path, 1)).connected) << "no socket file";
    {
        // A socket file nobody listens on any more (a daemon that died).
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const CtlTransportError stale = failureOf(CtlClient::send(listRequest(), path, 1));
    EXPECT_EQ(stale.kind, CtlTransportError::Kind::unreachable);
    EXPECT_FALSE(stale.connected) << stale.text;
    ::unlink(path.c_str());
    RawServer silent(path, [](int fd) {
        RawServer::readLine(fd);
        char byte = 0;
        (void)!::read(fd, &byte, 1);
    });
    const CtlTransportError quiet = failureOf(CtlClient::send(listRequest(), path, 0.3));
    EXPECT_EQ(quiet.kind, CtlTransportError::Kind::unreachable);
    EXPECT_TRUE(quiet.connected);
}

TEST_F(CtlClientTest, OnlyTheFirstLineCountsAndTheRequestIsOneLine) {
    std::string seen;
    RawServer server(path, [&](int fd) {
        seen = RawServer::readLine(fd);
        RawServer::writeAll(fd, R"({"id":"t-1","ok":true,"result":[1],"v":1})"
                                "\n"
                                R"(garbage)"
                                "\n");
    });
    const auto result = CtlClient::send(listRequest(), path, 5);
    ASSERT_TRUE(std::holds_alternative<IPCResponse>(result));
    EXPECT_EQ(std::get<IPCResponse>(result).result, JSONValue::array({JSONValue(1)}));
    EXPECT_EQ(seen, listRequest().encoded());
}

TEST_F(CtlClientTest, NoAnswerInTimeNamesTheWholeSeconds) {
    RawServer server(path, [&](int fd) {
        RawServer::readLine(fd);
        char byte = 0;
        (void)!::read(fd, &byte, 1);  // hold the connection until the client gives up
    });
    EXPECT_EQ(failureOf(CtlClient::send(listRequest(), path, 0.3)),
              CtlTransportError::notAnswering("no answer within 0 s"));
}

// A server with every place taken writes its refusal and closes without
// reading: the send then fails (EPIPE or ECONNRESET), but the refusal is
// already waiting and is the answer. The request is larger than the
// socket's buffer, so its send cannot finish before the close.
TEST_F(CtlClientTest, ARefusalWaitingBehindAFailedSendIsTheAnswer) {
    IPCRequest big = listRequest();
    big.verb = IPCVerb::status;
    big.label = std::string(4 << 20, 'x');
    ASSERT_GT(big.encoded().size(), 4u << 20);
    const std::string refusal =
        IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::busy, "too many connections")).encoded();
    {
        RawServer server(path, [&](int fd) { RawServer::writeAll(fd, refusal + "\n"); });
        const auto result = CtlClient::send(big, path, 10);
        ASSERT_TRUE(std::holds_alternative<IPCResponse>(result)) << failureOf(result).text;
        const auto& response = std::get<IPCResponse>(result);
        ASSERT_TRUE(response.error);
        EXPECT_EQ(response.error->code(), IPCErrorCode::busy);
        EXPECT_EQ(response.error->message(), "too many connections");
    }
    // Nothing waiting: the send's failure stands.
    RawServer server(path, [](int) {});
    EXPECT_EQ(failureOf(CtlClient::send(big, path, 10)),
              CtlTransportError::notAnswering("could not send the request"));
}

TEST_F(CtlClientTest, ResponseLineLimitIsEightMebibytes) {
    const std::string head = R"({"id":"t-1","ok":true,"result":")";
    const std::string tail = R"(","v":1})";
    const std::string exact =
        head + std::string(CtlClient::maxResponseBytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), CtlClient::maxResponseBytes);
    for (const bool oneMore : {false, true}) {
        const std::string line = oneMore ? head + "a" + exact.substr(head.size()) : exact;
        RawServer server(path, [&](int fd) {
            RawServer::readLine(fd);
            RawServer::writeAll(fd, line + "\n");
        });
        const auto result = CtlClient::send(listRequest(), path, 10);
        if (oneMore) {
            EXPECT_EQ(failureOf(result), CtlTransportError::protocolViolation("response too large"));
        } else {
            ASSERT_TRUE(std::holds_alternative<IPCResponse>(result)) << failureOf(result).text;
            EXPECT_EQ(std::get<IPCResponse>(result).result->asString().size(),
                      exact.size() - head.size() - tail.size());
        }
    }
}

TEST_F(CtlClientTest, ReloadRetriesOnceAfterRateLimited) {
    auto captured = std::make_shared<test::Captured>();
    const CtlRunner runner{test::capturedEnvironment(captured, dir.path()), false, dir.path()};
    EXPECT_EQ(runner.requestReload(), CtlReloadOutcome::daemonUnreachable);

    struct Case {
        std::vector<std::optional<IPCErrorCode>> answers;  // none: success
        CtlReloadOutcome outcome;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {{IPCErrorCode::rateLimited, IPCErrorCode::rateLimited}, CtlReloadOutcome::rateLimited, 2},
        {{IPCErrorCode::rateLimited, std::nullopt}, CtlReloadOutcome::reloaded, 2},
        {{std::nullopt}, CtlReloadOutcome::reloaded, 1},
        {{IPCErrorCode::busy}, CtlReloadOutcome::failed, 1},
    };
    for (const auto& c : cases) {
        captured->sleeps.clear();
        std::size_t next = 0;
        test::FakeDaemon daemon(dir.path(), [&](const IPCRequest& request) {
            const auto answer = c.answers.at(std::min(next++, c.answers.size() - 1));
            return answer ? IPCResponse::failure(request.id, IPCError(*answer, "no"))
                          : IPCResponse::success(request.id, JSONValue::object({{"jobs", 1}}));
        });
        EXPECT_EQ(runner.requestReload(), c.outcome);
        const auto requests = daemon.requests();
        ASSERT_EQ(requests.size(), c.requests);
        for (const auto& request : requests) {
            EXPECT_EQ(request.verb, IPCVerb::reload);
            EXPECT_EQ(request.id, "ctl-" + std::to_string(::getpid()));
        }
        EXPECT_EQ(captured->sleeps, c.requests == 2 ? std::vector<double>{1.2} : std::vector<double>{});
    }
}

}  // namespace
}  // namespace marnow
