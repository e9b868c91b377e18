#include "MarnowPlatform/net/TCPProbe.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::openDescriptorCount;

// A listening socket on a loopback address and a port the kernel chose.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;

    Listener(int family, int backlog) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

// A port on which nothing listens.
std::uint16_t closedPort() {
    const Listener listener(AF_INET, 1);
    return listener.port;  // closed when the listener goes
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TCPProbe, ReachesAListeningPortAndSendsNothing) {
    const Listener v4(AF_INET, 8);
    ASSERT_GE(v4.fd, 0);
    EXPECT_TRUE(TCPProbe::reachable("127.0.0.1", v4.port, 3.0));
    EXPECT_TRUE(TCPProbe::reachable("localhost", v4.port, 3.0));
    // The server saw connections that closed without data.
    for (int i = 0; i < 2; ++i) {
        pollfd pfd{v4.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
        const int connection = ::accept4(v4.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        char byte = 0;
        EXPECT_EQ(::read(connection, &byte, 1), 0);
        ::close(connection);
    }

    const Listener v6(AF_INET6, 8);
    if (v6.fd < 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_TRUE(TCPProbe::reachable("::1", v6.port, 3.0));
    EXPECT_TRUE(TCPProbe::reachable("[::1]", v6.port, 3.0));
    EXPECT_FALSE(TCPProbe::reachable("::1", closedPort(), 3.0));
}

TEST(TCPProbe, AHostWithANulOrControlCharacterIsNeverCutShort) {
    const Listener v4(AF_INET, 8);
    ASSERT_GE(v4.fd, 0);
    // Cut at the NUL, each of these would name the listening loopback host.
    for (const std::string& host :
         {std::string("127.0.0.1\0.example", 19), std::string("127.0.0.1\n"), std::string(" 127.0.0.1")}) {
        EXPECT_FALSE(TCPProbe::reachable(host, v4.port, 1.0)) << host;
    }
}

TEST(TCPProbe, ARefusedConnectionIsFalseAtOnce) {
    const auto start = Clock::now();
    EXPECT_FALSE(TCPProbe::reachable("127.0.0.1", closedPort(), 5.0));
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST(TCPProbe, UnusableHostsAreFalseWithinTheBound) {
    for (const char* host : {"no-such-host.invalid", "", "[", "300.1.2.3"}) {
        const auto start = Clock::now();
        EXPECT_FALSE(TCPProbe::reachable(host, 80, 0.5)) << host;
        EXPECT_LT(secondsSince(start), 0.5 + TCPProbe::boundGrace + 0.5) << host;
    }
}

TEST(TCPProbe, ASilentListenerTimesOut) {
    // Backlog 0 and nobody accepting: once the accept queue holds a
    // connection, the kernel drops further SYNs and connects hang.
    const Listener silent(AF_INET, 0);
    ASSERT_GE(silent.fd, 0);
    std::vector<int> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(silent.port);
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);  // let the first filler's handshake land in the queue

    const int descriptorsBefore = openDescriptorCount();
    auto start = Clock::now();
    EXPECT_FALSE(TCPProbe::attempt("127.0.0.1", silent.port, 0.3));
    EXPECT_GE(secondsSince(start), 0.29) << "it must wait, not be refused";
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);

    start = Clock::now();
    EXPECT_FALSE(TCPProbe::reachable("127.0.0.1", silent.port, 0.3));
    EXPECT_LT(secondsSince(start), 0.3 + TCPProbe::boundGrace + 0.5);
    for (const int fd : fillers) {
        ::close(fd);
    }
}

TEST(TCPProbe, LeavesNoSocketOpen) {
    const Listener listener(AF_INET, 8);
    const int before = openDescriptorCount();
    EXPECT_TRUE(TCPProbe::attempt("127.0.0.1", listener.port, 1.0));
    EXPECT_FALSE(TCPProbe::attempt("127.0.0.1", closedPort(), 1.0));
    EXPECT_FALSE(TCPProbe::attempt("no-such-host.invalid", 80, 1.0));
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(TCPProbeBound, GivesTheBodysAnswerOrFalseWhenItIsLate) {
    EXPECT_TRUE(TCPProbe::boundedReachable(1.0, [](double) { return true; }));
    EXPECT_FALSE(TCPProbe::boundedReachable(1.0, [](double) { return false; }));
    EXPECT_FALSE(TCPProbe::boundedReachable(1.0, [](double) -> bool { throw std::runtime_error("x"); }));
    double given = 0;
    EXPECT_TRUE(TCPProbe::boundedReachable(0.7, [&given](double t) {
        given = t;
        return true;
    }));
    EXPECT_EQ(given, 0.7);

    // A body that never answers in time: false after timeout + grace; its
    // late answer changes nothing.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    const auto start = Clock::now();
    EXPECT_FALSE(TCPProbe::boundedReachable(0.05, [released](double) {
        released.wait();
        return true;
    }));
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 0.05 + TCPProbe::boundGrace - 0.01);
    EXPECT_LT(waited, 1.0);
    release->set_value();
}

}  // namespace
}  // namespace marnow
