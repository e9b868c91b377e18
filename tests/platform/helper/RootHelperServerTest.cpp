#include "MarnowPlatform/helper/RootHelperServer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/linux/PeerCredentials.hpp"
#include "MarnowPlatform/linux/PeerToken.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "core/Product.hpp"
#include "core/helper/HelperCodec.hpp"
#include "tests/platform/helper/HelperTestSocket.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

constexpr const char* kFolder = "/Applications/Marnow.app/Contents/MacOS";

class NoLauncher final : public ProcessLauncher {
  public:
    LaunchedProcess launch(const LaunchRequest&) override { throw LaunchError::spawnFailed(ENOSYS, "none"); }
    bool signal(std::int32_t, SupervisorSignal) override { return false; }
};
class NoProcesses final : public ProcessTable {
  public:
    std::optional<ProcessStartTime> startTime(std::int32_t) const override { return std::nullopt; }
};
class Nobody final : public AdminAuthorizer {
  public:
    bool isAuthorized(std::string_view, std::string_view) const override { return false; }
};
class Intact final : public AdminRightGuard {
  public:
    bool isIntact() const override { return true; }
};

class FunctionVerifier final : public PeerVerifier {
  public:
    explicit FunctionVerifier(std::function<std::optional<HelperPeerIdentity>(int)> identify)
        : identify_(std::move(identify)) {}
    std::optional<HelperPeerIdentity> identify(int fd) const override { return identify_(fd); }

  private:
    std::function<std::optional<HelperPeerIdentity>(int)> identify_;
};

std::shared_ptr<const PeerVerifier> nobodyVerifier() {
    return std::make_shared<FunctionVerifier>([](int) { return std::nullopt; });
}

using test::connectTo;

// Sends what the server takes; a server that already closed (a refused peer)
// stops the sending, and what it answered is still read.
void sendAll(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const long n = unixsocket::sendNoSignal(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Everything the server writes until it closes (or 10 s pass).
std::string readToEnd(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        if (unixsocket::waitFor(fd, POLLIN, 10000) != 1) {
            return all + "<no close>";
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

// A server with small limits on a socket in a temporary folder, a manual
// clock, a service over an empty data folder, and a peer check that treats
// every connecting process as the agent (or as scripted).
class RootHelperServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths_ = RootHelperPaths{dir_.file("data"), dir_.file("h.sock")};
        ASSERT_EQ(::mkdir(paths_.dataDir.c_str(), 0700), 0);
        service_ = std::make_shared<RootHelperService>(
            RootAllowlistStore(paths_), std::make_shared<NoLauncher>(), "/none",
            [](const std::string&) { return std::nullopt; }, std::make_shared<NoProcesses>(),
            [](const RootJobSpec&, const EnvironmentMap&) { return std::nullopt; },
            [](const std::string&) { return std::nullopt; }, RootHelperService::ChildWaiter{},
            std::make_shared<Nobody>(), std::make_shared<Intact>(), [] { return Date(1); },
            [] { return std::string(32, 'n'); });
        policy_.teamId = std::string(Product::teamId);
        policy_.bundleId = std::string(Product::bundleId);
        policy_.macOSDirectory = kFolder;
        policy_.appExecutableName = "Marnow";
        policy_.agentExecutableName = "marnowd";
        policy_.ctlExecutableName = "marnowctl";
    }
    void TearDown() override {
        identifyingHeld_ = false;
        if (server_) {
            server_->stop();
        }
    }

    RootHelperServerConfig config() {
        RootHelperServerConfig c(paths_.socketPath);
        c.maxConnections = 8;
        c.bucketCapacity = 30;
        c.bucketRefillPerSecond = 0;
        return c;
    }
    void startServer(RootHelperServerConfig c, RootHelperServer::ConsoleUid console = {}) {
        server_ = std::make_unique<RootHelperServer>(
            std::move(c), policy_,
            std::make_shared<FunctionVerifier>([this](int fd) -> std::optional<HelperPeerIdentity> {
                const std::optional<PeerCredential> peer = readPeerCredential(fd);
                if (peer) {
                    ++identified_[peer->uid == 0 ? 0 : 1];
                }
                // Identification reads /proc and the folders of the peer's
                // program: slow, and held up here while the test says so.
                while (identifyingHeld_ && peer && peer->uid == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!peer || unidentified_) {
                    return std::nullopt;
                }
                HelperPeerIdentity identity;
                identity.satisfiesTeamRequirement = true;
                identity.signingIdentifier = std::string(Product::bundleId);
                identity.teamIdentifier = std::string(Product::teamId);
                identity.executablePath = std::string(kFolder) + "/" + executable_;
                identity.uid = peer->uid;
                identity.auditToken = std::string(32, 't');
                return identity;
            }),
            service_, std::move(console), clock_);
        server_->start();
    }
    std::string exchange(std::string_view bytes) {
        const UniqueFd fd(connectTo(paths_.socketPath));
        EXPECT_GE(fd.get(), 0);
        sendAll(fd.get(), bytes);
        return readToEnd(fd.get());
    }
    std::int64_t refused(const std::string& reason) {
        const auto all = server_->refusals();
        const auto found = all.find(reason);
        return found == all.end() ? 0 : found->second;
    }

    test::TempDir dir_{"mh"};
    RootHelperPaths paths_;
    HelperPeerPolicy policy_;
    std::shared_ptr<RootHelperService> service_;
    std::shared_ptr<ManualControlClock> clock_ = std::make_shared<ManualControlClock>();
    std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped_{sink_};
    std::atomic<bool> unidentified_{false};
    std::atomic<bool> identifyingHeld_{false};
    // Identifications begun, of root's peers [0] and of others [1].
    std::atomic<int> identified_[2] = {0, 0};
    std::string executable_ = "marnowd";
    std::unique_ptr<RootHelperServer> server_;
};

TEST_F(RootHelperServerTest, ServesOneRequestPerConnection) {
    startServer(config());
    struct stat info {};
    ASSERT_EQ(::lstat(paths_.socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666U);
    EXPECT_TRUE(sink_->contains("helper.listening socket=" + paths_.socketPath));

    EXPECT_EQ(exchange(R"({"id":"p1","v":1,"verb":"ping"})"
                       "\n"),
              R"({"id":"p1","ok":true,"result":{"pong":true,"protocol":1},"v":1})"
              "\n");
    EXPECT_EQ(exchange(R"({"id":"l1","v":1,"verb":"list"})"
                       "\n"),
              R"({"id":"l1","ok":true,"result":{"jobs":[]},"v":1})"
              "\n");
    // A line that is not JSON: the codec's error, without an id.
    const std::string malformed = exchange("{not json\n");
    EXPECT_EQ(malformed.find(R"("code":"badRequest")") != std::string::npos &&
                  malformed.find("\"id\"") == std::string::npos,
              true)
        << malformed;
    EXPECT_TRUE(sink_->contains("helper.refused code=badRequest reason=malformed"));
    // The agent may not approve.
    executable_ = "marnowd";
    EXPECT_NE(exchange(R"({"auth":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","id":"a1","nonce":")" +
                       std::string(32, 'a') + R"(","sha256":")" + std::string(64, 'a') +
                       R"(","v":1,"verb":"approve"})"
                       "\n")
                  .find("the agent may not send approve"),
              std::string::npos);
    EXPECT_EQ(server_->served(), 3);
    EXPECT_EQ(refused("malformed"), 1);
}

TEST_F(RootHelperServerTest, PeersAreAdmittedByIdentityConsoleUserAndRole) {
    std::atomic<bool> console{true};
    startServer(config(), [&]() -> std::optional<std::uint32_t> {
        return console ? std::optional<std::uint32_t>(::geteuid()) : std::nullopt;
    });
    const std::string ping = R"({"id":"p","v":1,"verb":"ping"})"
                             "\n";

    unidentified_ = true;
    EXPECT_EQ(exchange(ping), "");
    EXPECT_EQ(refused("peer unidentified"), 1);
    EXPECT_TRUE(sink_->contains("helper.refused reason=\"peer unidentified\""));
    unidentified_ = false;

    console = false;
    EXPECT_EQ(exchange(ping), "");
    EXPECT_EQ(refused("no console user"), 1);
    console = true;

    executable_ = "someone-else";
    EXPECT_EQ(
        exchange(ping),
        R"({"error":{"code":"forbidden","message":"this process may not use the helper"},"ok":false,"v":1})"
        "\n");
    EXPECT_EQ(refused("peer refused"), 1);
    EXPECT_TRUE(sink_->contains("reason=\"identifier and path match no role of this bundle\" uid=" +
                                std::to_string(::geteuid())));

    // A console user other than the peer's.
    executable_ = "marnowd";
    server_->stop();
    startServer(config(), [] { return std::optional<std::uint32_t>(::geteuid() + 1); });
    EXPECT_NE(exchange(ping).find("this process may not use the helper"), std::string::npos);
}

// One exchange from a child process of another account; 0 when `expected`
// is found in the answer.
int exchangeAs(const std::string& socket, const std::string& line, const std::string& expected) {
    return test::runAsUnprivileged([&] {
        const UniqueFd fd(connectTo(socket));
        if (fd.get() < 0) {
            return 2;
        }
        sendAll(fd.get(), line);
        return readToEnd(fd.get()).find(expected) != std::string::npos ? 0 : 1;
    });
}

TEST_F(RootHelperServerTest, OtherUsersAreTurnedAwayBeforeTheyTakeAPlace) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "peers of two accounts need root";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The console user is nobody; root's connections are a flood by a user
    // who is not at the console, each of whose identifications would take
    // long.
    const std::uint32_t console = test::kNobodyUid;
    startServer(config(), [console] { return std::optional<std::uint32_t>(console); });
    identifyingHeld_ = true;
    const std::string forbidden =
        R"({"error":{"code":"forbidden","message":"this process may not use the helper"},"ok":false,"v":1})"
        "\n";
    std::vector<UniqueFd> flood;
    for (int i = 0; i < 12; ++i) {
        flood.emplace_back(connectTo(paths_.socketPath));
    }
    for (UniqueFd& fd : flood) {
        EXPECT_EQ(readToEnd(fd.get()), forbidden) << "answered and closed at once, before any request";
    }
    EXPECT_EQ(identified_[0].load(), 0) << "nothing but the uid is read of such a peer";
    EXPECT_EQ(server_->connections(), 0);
    EXPECT_EQ(refused("peer refused"), 12);

    // The console user's program is served, its places untouched.
    EXPECT_EQ(exchangeAs(paths_.socketPath,
                         R"({"id":"p","v":1,"verb":"ping"})"
                         "\n",
                         "\"pong\":true"),
              0);
    EXPECT_EQ(identified_[1].load(), 1);

    // One log line for the flood, and the next one, 10 s on, says how many
    // were left out.
    const auto lines = [&] {
        const std::vector<std::string> messages = sink_->messages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.find("helper.refused reason=\"uid 0 is not the console user\"") != std::string::npos;
        });
    };
    EXPECT_EQ(lines(), 1);
    clock_->advance(9.5);
    EXPECT_EQ(readToEnd(UniqueFd(connectTo(paths_.socketPath)).get()), forbidden);
    EXPECT_EQ(lines(), 1);
    clock_->advance(0.5);
    EXPECT_EQ(readToEnd(UniqueFd(connectTo(paths_.socketPath)).get()), forbidden);
    EXPECT_EQ(lines(), 2);
    EXPECT_TRUE(sink_->contains("suppressed=12")) << testing::PrintToString(sink_->messages());
}

TEST_F(RootHelperServerTest, SilentPeersHoldNoPlaceAndTheRestHaveLimits) {
    RootHelperServerConfig small = config();
    small.bucketCapacity = 2;
    startServer(small);

    // Nine silent peers, more than there are connection threads: each is
    // kept open without a thread, and a request is still answered.
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 9; ++i) {
        silent.emplace_back(connectTo(paths_.socketPath));
    }
    ASSERT_TRUE(test::eventually([&] { return server_->openConnections() == 9; }));
    EXPECT_EQ(server_->connections(), 0);
    EXPECT_NE(exchange(R"({"id":"p","v":1,"verb":"ping"})"
                       "\n")
                  .find("pong"),
              std::string::npos);
    EXPECT_EQ(refused("too many connections"), 0);

    // They are dropped after 5 s of silence, counted twice.
    clock_->advance(4.9);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(refused("line timeout"), 0);
    ASSERT_TRUE(test::eventually([&] {
        clock_->advance(0.2);
        return refused("no request line") == 9;
    }));
    for (UniqueFd& fd : silent) {
        EXPECT_EQ(readToEnd(fd.get()), "");
    }
    EXPECT_EQ(refused("line timeout"), 9);
    EXPECT_EQ(server_->openConnections(), 0);

    // The second token of this bucket goes to a ping; the third request is
    // told to slow down.
    EXPECT_NE(exchange(R"({"id":"p","v":1,"verb":"ping"})"
                       "\n")
                  .find("pong"),
              std::string::npos);
    EXPECT_EQ(exchange(R"({"id":"p","v":1,"verb":"ping"})"
                       "\n"),
              R"({"error":{"code":"forbidden","message":"too many requests; slow down"},"ok":false,"v":1})"
              "\n");
    EXPECT_EQ(refused("rate limited"), 1);
}

// A process that connects sockets made by this one, on command, so that
// the server sees them as the child's connections (the kernel records the
// process that connected); it lives until this object goes.
class ConnectingChild {
  public:
    ConnectingChild(const std::string& socketPath, int count) {
        sockaddr_un address{};
        socklen_t length = 0;
        unixsocket::makeAddress(socketPath, address, length);
        for (int i = 0; i < count; ++i) {
            sockets_.emplace_back(unixsocket::makeStreamSocket(false));
        }
        int commands[2];
        int acks[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(acks, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe in the child of a threaded process.
            ::close(commands[1]);
            ::close(acks[0]);
            std::size_t next = 0;
            char n = 0;
            while (::read(commands[0], &n, 1) == 1) {
                for (int i = 0; i < n && next < sockets_.size(); ++i, ++next) {
                    (void)::connect(sockets_[next].get(), reinterpret_cast<const sockaddr*>(&address),
                                    length);
                }
                (void)::write(acks[1], "k", 1);
            }
            ::_exit(0);
        }
        ::close(commands[0]);
        ::close(acks[1]);
        commands_.reset(commands[1]);
        acks_.reset(acks[0]);
    }
    ~ConnectingChild() {
        commands_.reset();
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ConnectingChild(const ConnectingChild&) = delete;
    ConnectingChild& operator=(const ConnectingChild&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Has the child connect the next `n` sockets; their descriptors.
    std::vector<int> connect(int n) {
        const char count = static_cast<char>(n);
        char ack = 0;
        std::vector<int> connected;
        if (::write(commands_.get(), &count, 1) != 1 || ::read(acks_.get(), &ack, 1) != 1) {
            return connected;
        }
        for (int i = 0; i < n && next_ < sockets_.size(); ++i) {
            connected.push_back(sockets_[next_++].get());
        }
        return connected;
    }

  private:
    std::vector<UniqueFd> sockets_;
    std::size_t next_ = 0;
    UniqueFd commands_;
    UniqueFd acks_;
    pid_t pid_ = -1;
};

// Identification reads the peer's program. A program whose volume stopped
// answering: its first connection's identification hangs on a thread of its
// own, and the connections waiting for it are refused at the time-out and
// give their places back; every later connection of that program is refused
// at once, so however many come, one thread waits on the volume and no place
// is held, and other programs are served.
TEST_F(RootHelperServerTest, AnIdentificationThatHangsHoldsOneThreadAndNoPlace) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    std::atomic<pid_t> deadProgram{-1};
    std::atomic<int> waiting{0};
    std::atomic<int> calls{0};
    // The stat of the peer's program: while held, the child's waits.
    const PeerToken::FileStat stat = [&](const std::string& path, struct stat& out) {
        if (path == "/proc/" + std::to_string(deadProgram.load()) + "/exe") {
            ++calls;
            {
                std::unique_lock lock(mutex);
                ++waiting;
                changed.wait(lock, [&] { return !held; });
            }
            --waiting;  // the last touch of this test's state
        }
        return PeerToken::systemStat(path, out);
    };
    const auto release = [&] {
        {
            const std::lock_guard lock(mutex);
            held = false;
        }
        changed.notify_all();
    };
    // The peer's token goes through the live operations with that stat; a
    // peer whose token is read counts as the agent.
    auto ops = std::make_shared<const SystemPeerCodeOps>(stat);
    RootHelperServerConfig small = config();
    small.maxConnections = 2;
    small.maxConnectionsPerUid = 2;
    server_ = std::make_unique<RootHelperServer>(
        small, policy_,
        std::make_shared<FunctionVerifier>([ops](int fd) -> std::optional<HelperPeerIdentity> {
            const auto token = ops->auditToken(fd);
            const auto uid = ops->peerUid(fd);
            if (!token || !uid) {
                return std::nullopt;
            }
            HelperPeerIdentity identity;
            identity.satisfiesTeamRequirement = true;
            identity.signingIdentifier = std::string(Product::bundleId);
            identity.teamIdentifier = std::string(Product::teamId);
            identity.executablePath = std::string(kFolder) + "/marnowd";
            identity.uid = *uid;
            identity.auditToken = *token;
            return identity;
        }),
        service_, RootHelperServer::ConsoleUid{}, clock_,
        // The child runs this test's program: its connections are grouped
        // apart by their process, as another program's would be.
        [](int fd) -> std::optional<std::string> {
            struct ucred peer {};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
                return std::nullopt;
            }
            return "/proc/" + std::to_string(peer.pid) + "/exe";
        });
    server_->start();
    const std::string ping = R"({"id":"p","v":1,"verb":"ping"})"
                             "\n";
    const std::string refusal =
        R"x({"error":{"code":"forbidden","message":"this process could not be identified in 5.0 s (its program's volume does not answer)"},"ok":false,"v":1})x"
        "\n";

    ConnectingChild child(paths_.socketPath, 14);
    ASSERT_GT(child.pid(), 0);
    deadProgram = child.pid();
    // A connection takes a place once it sent its request.
    const auto send = [&ping](int fd) {
        return ::write(fd, ping.data(), ping.size()) == static_cast<ssize_t>(ping.size());
    };
    const std::vector<int> first = child.connect(2);
    ASSERT_EQ(first.size(), 2u);
    for (const int fd : first) {
        ASSERT_TRUE(send(fd));
    }
    ASSERT_TRUE(test::eventually([&] { return waiting == 1 && server_->connections() == 2; }));
    clock_->advance(5.01);
    for (const int fd : first) {
        EXPECT_EQ(readToEnd(fd), refusal);
    }
    ASSERT_TRUE(test::eventually([&] { return server_->connections() == 0; }));
    EXPECT_NE(exchange(ping).find("\"pong\":true"), std::string::npos);

    for (int i = 0; i < 12; ++i) {
        // (A connection's place is given back a moment after its peer sees
        // the end.)
        ASSERT_TRUE(test::eventually([&] { return server_->connections() == 0; }));
        const std::vector<int> more = child.connect(1);
        ASSERT_EQ(more.size(), 1u);
        ASSERT_TRUE(send(more.front()));
        EXPECT_EQ(readToEnd(more.front()), refusal);
    }
    EXPECT_EQ(calls, 1) << "one identification waits on the volume, whatever the number of connections";
    EXPECT_EQ(refused("peer check timeout"), 14);
    EXPECT_TRUE(sink_->contains("helper.refused reason=\"peer check timeout\" seconds=5.0"));
    ASSERT_TRUE(test::eventually([&] { return server_->connections() == 0; }));
    EXPECT_NE(exchange(ping).find("\"pong\":true"), std::string::npos);

    release();
    ASSERT_TRUE(test::eventually([&] { return waiting == 0; }));
}

TEST_F(RootHelperServerTest, OversizedRequestsAreRefused) {
    startServer(config());
    EXPECT_EQ(exchange(std::string(16385, 'x')),
              R"({"error":{"code":"tooLarge","message":"request exceeds 16384 bytes"},"ok":false,"v":1})"
              "\n");
    EXPECT_EQ(refused("oversized"), 1);
    // A whole line above the limit that comes with its line feed: dropped.
    EXPECT_EQ(exchange(std::string(16385, 'x') + "\n"), "");
    // Exactly at the limit: read and judged by the codec.
    EXPECT_NE(exchange(std::string(16384, ' ') + "\n").find("badRequest"), std::string::npos);
}

TEST_F(RootHelperServerTest, StartRefusesPathsItMustNotTake) {
    // A second helper on the same socket.
    startServer(config());
    RootHelperServer second(config(), policy_, nobodyVerifier(), service_);
    try {
        second.start();
        FAIL() << "a second server started";
    } catch (const RootHelperServerError& e) {
        EXPECT_EQ(e.describe(), "alreadyRunning(\"" + paths_.socketPath + "\")");
    }
    EXPECT_NE(exchange(R"({"id":"p","v":1,"verb":"ping"})"
                       "\n")
                  .find("pong"),
              std::string::npos);

    // stop() twice: one helper.stopped, the socket gone, the lock free.
    server_->stop();
    server_->stop();
    const std::vector<std::string> messages = sink_->messages();
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(),
                      [](const std::string& m) { return m.find("helper.stopped") != std::string::npos; }),
        1);
    EXPECT_FALSE(test::exists(paths_.socketPath));
    server_.reset();

    // A stale socket of this account is replaced.
    {
        const int stale = unixsocket::makeStreamSocket(false);
        sockaddr_un address{};
        socklen_t length = 0;
        unixsocket::makeAddress(paths_.socketPath, address, length);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), length), 0);
        ::close(stale);
    }
    startServer(config());
    EXPECT_NE(exchange(R"({"id":"p","v":1,"verb":"ping"})"
                       "\n")
                  .find("pong"),
              std::string::npos);
    // A socket that replaced ours is left alone at stop.
    ASSERT_EQ(::unlink(paths_.socketPath.c_str()), 0);
    test::writeFile(paths_.socketPath, "someone else's");
    server_->stop();
    EXPECT_EQ(test::readFile(paths_.socketPath), "someone else's");
    server_.reset();

    // A regular file at the path: notOurs, and it stays.
    RootHelperServer onFile(config(), policy_, nobodyVerifier(), service_);
    try {
        onFile.start();
        FAIL() << "started over a file";
    } catch (const RootHelperServerError& e) {
        EXPECT_EQ(e, RootHelperServerError::notOurs(paths_.socketPath +
                                                    " exists and is not a socket of this account"));
    }
    EXPECT_EQ(test::readFile(paths_.socketPath), "someone else's");

    // 104 bytes is too long; 103 is fine.
    const std::string base = dir_.path() + "/";
    const std::string at103 = base + std::string(103 - base.size(), 'p');
    const std::string at104 = at103 + "q";
    RootHelperServer tooLong(RootHelperServerConfig(at104), policy_, nobodyVerifier(), service_);
    try {
        tooLong.start();
        FAIL() << "a 104-byte path";
    } catch (const RootHelperServerError& e) {
        EXPECT_EQ(e.describe(), "pathTooLong(104)");
    }
    RootHelperServer fits(RootHelperServerConfig(at103), policy_, nobodyVerifier(), service_);
    EXPECT_NO_THROW(fits.start());
    fits.stop();
}

}  // namespace
}  // namespace marnow
