// The socket half both helper sockets share: what one user's connections can
// take from another's, and whether a connection's peer is still there.
#include "MarnowPlatform/helper/HelperSocketCore.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MarnowPlatform/control/ControlClock.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "tests/platform/helper/HelperTestSocket.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::connectTo;

// Sends `line`, then everything the core writes until it closes (or 10 s
// pass).
std::string talk(const std::string& path, const std::string& line) {
    const UniqueFd fd(connectTo(path));
    if (fd.get() < 0) {
        return "<no connection>";
    }
    (void)unixsocket::sendNoSignal(fd.get(), line.data(), line.size());
    std::string all;
    char buffer[1024];
    for (;;) {
        if (unixsocket::waitFor(fd.get(), POLLIN, 10000) != 1) {
            return all + "<no close>";
        }
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

class HelperSocketCoreTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (core_) {
            core_->stop();
        }
    }
    void start(HelperSocketLimits limits, HelperSocketCore::Handler handler) {
        limits.socketPath = socket_;
        core_ = std::make_shared<HelperSocketCore>(std::move(limits), std::move(handler), clock_);
        core_->start();
    }
    int open() const { return core_->openConnections(); }
    std::int64_t refused(const std::string& reason) const {
        const auto all = core_->refusals();
        const auto found = all.find(reason);
        return found == all.end() ? 0 : found->second;
    }

    test::TempDir dir_{"mhc"};
    std::string socket_ = dir_.file("c.sock");
    std::shared_ptr<ManualControlClock> clock_ = std::make_shared<ManualControlClock>();
    std::shared_ptr<HelperSocketCore> core_;
};

// Answers "ok" when the peer's uid has a token left, "slow down" otherwise.
void tokenHandler(HelperSocketCore::Connection& connection) {
    if (!connection.readLine()) {
        return;
    }
    connection.write(connection.takeToken() ? "ok " + std::to_string(connection.peerUid()) : "slow down");
}

TEST_F(HelperSocketCoreTest, EachUserSpendsTokensOfItsOwnBucket) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "peers of two accounts need root";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    HelperSocketLimits limits;
    limits.bucketCapacity = 3;
    limits.bucketRefillPerSecond = 1;
    start(limits, tokenHandler);

    // Root spends its three tokens as fast as it can; the clock stands still.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(talk(socket_, "x\n"), "ok 0\n");
    }
    EXPECT_EQ(talk(socket_, "x\n"), "slow down\n");

    // Another user still has all of its own.
    const int status = test::runAsUnprivileged([&] {
        for (int i = 0; i < 3; ++i) {
            if (talk(socket_, "x\n") != "ok " + std::to_string(test::kNobodyUid) + "\n") {
                return 1;
            }
        }
        return talk(socket_, "x\n") == "slow down\n" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);

    // Refilled at the bucket's rate.
    clock_->advance(1);
    EXPECT_EQ(talk(socket_, "x\n"), "ok 0\n");
    EXPECT_EQ(talk(socket_, "x\n"), "slow down\n");
}

TEST_F(HelperSocketCoreTest, TheGateDecidesOnTheUidBeforeAPlaceIsTaken) {
    HelperSocketLimits limits;
    limits.maxConnections = 1;
    std::atomic<bool> admit{false};
    std::atomic<int> asked{0};
    std::atomic<std::uint32_t> askedUid{0xffffffffU};
    limits.gate = [&](std::uint32_t uid) -> std::optional<PeerRefusal> {
        ++asked;
        askedUid = uid;
        if (admit) {
            return std::nullopt;
        }
        return PeerRefusal{"not you", "go away"};
    };
    std::atomic<int> served{0};
    start(limits, [&](HelperSocketCore::Connection& connection) {
        ++served;
        if (connection.readLine()) {
            connection.write("hello");
        }
    });

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(talk(socket_, "x\n"), "go away\n");
    }
    EXPECT_EQ(served.load(), 0);
    EXPECT_EQ(refused("not you"), 5);
    EXPECT_EQ(refused("too many connections"), 0) << "a refused peer held no place";

    admit = true;
    EXPECT_EQ(talk(socket_, "x\n"), "hello\n");
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(asked.load(), 6);
    EXPECT_EQ(askedUid.load(), static_cast<std::uint32_t>(::geteuid()));
}

// Everything the core writes on `fd` until it closes (or 10 s pass).
std::string readAll(int fd) {
    std::string all;
    char buffer[1024];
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

// Whether the core closed `fd` within `waitMs`.
bool closedByCore(int fd, int waitMs = 2000) {
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, waitMs) == 1 && ::read(fd, &byte, 1) == 0;
}

// Answers "ok " and the line.
void echoHandler(HelperSocketCore::Connection& connection) {
    const std::optional<std::string> line = connection.readLine();
    connection.write(line ? "ok " + *line : "no line");
}

TEST_F(HelperSocketCoreTest, SilentConnectionsTakeNoPlaceAndTheOldestSilentOneMakesRoom) {
    HelperSocketLimits limits;
    limits.maxConnections = 1;
    limits.maxConnectionsPerUid = 1;
    limits.maxOpenPerUid = 2;
    start(limits, echoHandler);

    // A peer that sent part of its line, then a silent one: both open, with
    // no place taken, and the one place still serves requests.
    const UniqueFd partial(connectTo(socket_));
    ASSERT_EQ(unixsocket::sendNoSignal(partial.get(), "hal", 3), 3);
    ASSERT_TRUE(test::eventually([&] { return open() == 1; }));
    for (int round = 0; round < 3; ++round) {
        const UniqueFd quiet(connectTo(socket_));
        ASSERT_TRUE(test::eventually([&] { return open() == 2; })) << round;
        // (The last request's thread gives its place back just after its
        // peer saw the end.)
        ASSERT_TRUE(test::eventually([&] { return core_->connections() == 0; })) << round;
        // The bound of 2 is reached: the silent one goes, not the one that
        // sent part of its line, though it is older.
        EXPECT_EQ(talk(socket_, "r\n"), "ok r\n") << round;
        EXPECT_TRUE(closedByCore(quiet.get())) << round;
        EXPECT_EQ(refused("silent connection dropped"), round + 1);
    }
    ASSERT_EQ(unixsocket::sendNoSignal(partial.get(), "f\n", 2), 2);
    EXPECT_EQ(readAll(partial.get()), "ok half\n");
    EXPECT_EQ(refused("too many connections"), 0);
    EXPECT_EQ(refused("no request line"), 0);
}

TEST_F(HelperSocketCoreTest, ARequestWithoutAPlaceWaitsItsTurnUntilItIsToldBusy) {
    HelperSocketLimits limits;
    limits.maxConnections = 1;
    limits.placeWait = 4;
    limits.busyReply = "busy";
    std::atomic<bool> hold{true};
    start(limits, [&](HelperSocketCore::Connection& connection) {
        const std::optional<std::string> line = connection.readLine();
        while (line == "hold" && hold) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        connection.write("done " + line.value_or("?"));
    });
    const auto send = [&](const std::string& line) {
        UniqueFd fd(connectTo(socket_));
        EXPECT_EQ(unixsocket::sendNoSignal(fd.get(), line.data(), line.size()),
                  static_cast<long>(line.size()));
        return fd;
    };

    // One request holds the only place; the next waits for it; one whose
    // peer hangs up while it waits is let go unserved.
    UniqueFd holding = send("hold\n");
    ASSERT_TRUE(test::eventually([&] { return core_->connections() == 1; }));
    const UniqueFd waiting = send("next\n");
    {
        const UniqueFd gaveUp = send("gone\n");
        ASSERT_TRUE(test::eventually([&] { return core_->waitingRequests() == 2; }));
    }
    ASSERT_TRUE(test::eventually([&] { return open() == 1 && core_->waitingRequests() == 1; }));
    hold = false;
    EXPECT_EQ(readAll(holding.get()), "done hold\n");
    EXPECT_EQ(readAll(waiting.get()), "done next\n");

    // Waiting is bounded: after 4 s the request hears busy.
    ASSERT_TRUE(test::eventually([&] { return core_->connections() == 0 && open() == 0; }));
    hold = true;
    holding = send("hold\n");
    ASSERT_TRUE(test::eventually([&] { return core_->connections() == 1 && open() == 0; }));
    const UniqueFd late = send("late\n");
    ASSERT_TRUE(test::eventually([&] { return core_->waitingRequests() == 1; }));
    clock_->advance(3.9);
    EXPECT_FALSE(closedByCore(late.get(), 300));
    clock_->advance(0.1);
    EXPECT_EQ(readAll(late.get()), "busy\n");
    EXPECT_EQ(refused("busy"), 1);
    hold = false;
    EXPECT_EQ(readAll(holding.get()), "done hold\n");
    ASSERT_TRUE(test::eventually([&] { return core_->connections() == 0 && open() == 0; }));
}

TEST_F(HelperSocketCoreTest, AConnectionKnowsWhetherItsPeerStillWaits) {
    std::atomic<bool> read{false};
    std::atomic<bool> release{false};
    std::atomic<int> answer{-1};  // -1 not yet, 0 gone, 1 there
    start({}, [&](HelperSocketCore::Connection& connection) {
        if (!connection.readLine()) {
            return;
        }
        read = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        answer = connection.peerConnected() ? 1 : 0;
        connection.write("done");
    });

    // A peer that waits for its answer.
    {
        const UniqueFd fd(connectTo(socket_));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(unixsocket::sendNoSignal(fd.get(), "x\n", 2), 2);
        ASSERT_TRUE(test::eventually([&] { return read.load(); }));
        release = true;
        ASSERT_TRUE(test::eventually([&] { return answer != -1; }));
        EXPECT_EQ(answer.load(), 1);
    }
    // A peer that gave up and closed its end.
    read = false;
    release = false;
    answer = -1;
    {
        const UniqueFd fd(connectTo(socket_));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(unixsocket::sendNoSignal(fd.get(), "x\n", 2), 2);
        ASSERT_TRUE(test::eventually([&] { return read.load(); }));
    }
    release = true;
    ASSERT_TRUE(test::eventually([&] { return answer != -1; }));
    EXPECT_EQ(answer.load(), 0);
}

}  // namespace
}  // namespace marnow
