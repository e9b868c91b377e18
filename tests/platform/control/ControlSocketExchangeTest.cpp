// A manual-style exchange with the real server on the system clock, driven by
// socat as an owner would from a shell:
//     printf '{"id":"m1","v":1,"verb":"health"}\n' | socat - UNIX-CONNECT:run/control.sock
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "MarnowPlatform/linux/PeerCredentials.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "tests/platform/control/ControlServerFixture.hpp"

extern char** environ;

namespace marnow::test {
namespace {

struct ProgramResult {
    int status = -1;
    std::string output;
};

// Runs `argv` with `input` on its standard input; collects standard output.
ProgramResult runWithInput(const std::vector<std::string>& argv, const std::string& input) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ProgramResult result;
    if (spawned == 0) {
        [[maybe_unused]] const auto written = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

class ControlSocketExchange : public ControlServerFixture {};

TEST_F(ControlSocketExchange, SocatTalksToTheServer) {
    if (::access("/usr/bin/socat", X_OK) != 0) {
        GTEST_SKIP() << "socat is not installed";
    }
    ControlServer server(config(), echoHandler());
    server.start();
    const std::string input = R"({"id":"m1","v":1,"verb":"health"})"
                              "\n"
                              R"({"id":"m2","v":1,"verb":"status"})"
                              "\n"
                              R"({"force":true,"id":"m3","label":"com.example.backup","v":1,"verb":"enable"})"
                              "\n";
    const ProgramResult result = runWithInput({"socat", "-t", "5", "-", "UNIX-CONNECT:" + socketPath}, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(
        result.output,
        R"({"id":"m1","ok":true,"result":{"label":null,"verb":"health"},"v":1})"
        "\n"
        R"({"error":{"code":"badRequest","message":"verb status needs a label"},"id":"m2","ok":false,"v":1})"
        "\n"
        R"({"id":"m3","ok":true,"result":{"label":"com.example.backup","verb":"enable"},"v":1})"
        "\n");
    server.stop();
    EXPECT_TRUE(eventually([&] { return server.openConnections() == 0; }));
    EXPECT_EQ(server.stats().served, 2);
    EXPECT_EQ(server.stats().refusedFor("malformed"), 1);
}

TEST(PeerCredentials, ReadsTheKernelsRecordOfThePeer) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(readPeerCredential(pair[0]), (PeerCredential{::getuid(), ::getgid()}));
    ::close(pair[0]);
    ::close(pair[1]);

    const int unconnected = unixsocket::makeStreamSocket(false);
    EXPECT_EQ(readPeerCredential(unconnected), std::nullopt);
    ::close(unconnected);

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    EXPECT_EQ(readPeerCredential(pipeEnds[0]), std::nullopt);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

}  // namespace
}  // namespace marnow::test
