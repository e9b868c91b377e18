#include "MarnowPlatform/net/NetworkReachability.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MarnowPlatform/net/TCPProbe.hpp"
#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace marnow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a program quietly; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A throwaway self-signed certificate and its key.
struct Certificate {
    std::string cert;
    std::string key;
};

Certificate makeCertificate(const test::TempDir& dir, const std::string& name, const std::string& altNames) {
    Certificate made{dir.file(name + ".crt"), dir.file(name + ".key")};
    const int status = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=" + name,
                            "-addext", "subjectAltName=" + altNames, "-keyout", made.key, "-out", made.cert});
    EXPECT_EQ(status, 0) << "openssl req failed";
    return made;
}

// What the test server does with each connection.
enum class Behaviour {
    answer,             // handshake, read the request, send `reply`, close
    answerAndKeepOpen,  // as answer, but leave the connection open
    neverHandshake,     // accept the TCP connection and do nothing
    neverAnswer,        // handshake and read the request, then nothing
};

// A TLS server on 127.0.0.1 that runs until it is destroyed.
class TlsServer {
  public:
    TlsServer(const Certificate& certificate, Behaviour behaviour, std::string reply = {})
        : behaviour_(behaviour), reply_(std::move(reply)) {
        context_.reset(SSL_CTX_new(TLS_server_method()));
        EXPECT_EQ(SSL_CTX_use_certificate_file(context_.get(), certificate.cert.c_str(), SSL_FILETYPE_PEM),
                  1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_.get(), certificate.key.c_str(), SSL_FILETYPE_PEM), 1);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(listener_);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

  private:
    // Waits for `fd` or the stop pipe; false when stopping.
    bool await(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(fds, 2, -1) > 0 && (fds[1].revents == 0);
    }

    void serve() {
        std::vector<int> held;
        while (await(listener_)) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            held.push_back(connection);
            if (behaviour_ == Behaviour::neverHandshake) {
                continue;
            }
            const timeval limit{5, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(context_.get());
            SSL_set_fd(ssl, connection);
            if (SSL_accept(ssl) == 1) {
                std::string received;
                char buffer[4096];
                while (received.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) {
                        break;
                    }
                    received.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    std::lock_guard lock(mutex_);
                    request_ = received;
                }
                if (behaviour_ == Behaviour::answer || behaviour_ == Behaviour::answerAndKeepOpen) {
                    SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
                }
                if (behaviour_ == Behaviour::answer) {
                    SSL_shutdown(ssl);
                    ::close(held.back());
                    held.pop_back();
                }
            }
            SSL_free(ssl);
        }
        for (const int fd : held) {
            ::close(fd);
        }
    }

    Behaviour behaviour_;
    std::string reply_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, &SSL_CTX_free};
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

std::string withLength(const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kSuccessPage = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";

class NetworkReachabilityTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("marnow-tls");
        local_ = new Certificate(makeCertificate(*dir_, "localhost", "DNS:localhost,IP:127.0.0.1"));
        other_ = new Certificate(makeCertificate(*dir_, "other.example", "DNS:other.example"));
    }
    static void TearDownTestSuite() {
        delete local_;
        delete other_;
        delete dir_;
    }

    static std::string url(const TlsServer& server, const std::string& host = "localhost") {
        return "https://" + host + ":" + std::to_string(server.port()) + "/hotspot-detect.html";
    }

    static test::TempDir* dir_;
    static Certificate* local_;
    static Certificate* other_;
};

test::TempDir* NetworkReachabilityTest::dir_ = nullptr;
Certificate* NetworkReachabilityTest::local_ = nullptr;
Certificate* NetworkReachabilityTest::other_ = nullptr;

TEST_F(NetworkReachabilityTest, SucceedsOnlyOnStatus200WithSuccessInTheBody) {
    struct Case {
        const char* what;
        std::string reply;
        bool online;
    };
    const Case cases[] = {
        {"the probe page", withLength("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", kSuccessPage), true},
        {"Success split across chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nSucc\r\n3;x=y\r\ness\r\n0\r\n\r\n", true},
        {"a body ended by closing", "HTTP/1.0 200 OK\r\n\r\n" + kSuccessPage, true},
        {"a portal's login page", withLength("HTTP/1.1 200 OK\r\n", "<html>Sign in to the Wi-Fi</html>"),
         false},
        {"lower-case success", withLength("HTTP/1.1 200 OK\r\n", "success"), false},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false},
        {"a redirect to the page",
         withLength("HTTP/1.1 302 Found\r\nLocation: https://localhost/hotspot-detect.html\r\n",
                    kSuccessPage),
         false},
        {"a truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + kSuccessPage, false},
        {"a truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nSuccess", false},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\nSuccess", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TlsServer server(*local_, Behaviour::answer, c.reply);
        EXPECT_EQ(NetworkReachability::check({url(server), local_->cert}, 3.0), c.online);
    }
}

TEST_F(NetworkReachabilityTest, SendsOnePlainGetOfThePage) {
    const TlsServer server(*local_, Behaviour::answer, withLength("HTTP/1.1 200 OK\r\n", kSuccessPage));
    ASSERT_TRUE(NetworkReachability::check({url(server), local_->cert}, 3.0));
    const std::string request = server.request();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /hotspot-detect.html HTTP/1.1");
    EXPECT_NE(request.find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(request.find("Cookie"), std::string::npos);
    EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST_F(NetworkReachabilityTest, TrustsOnlyAVerifiedPeerOfTheRightName) {
    {
        const TlsServer server(*local_, Behaviour::answer, withLength("HTTP/1.1 200 OK\r\n", kSuccessPage));
        EXPECT_TRUE(NetworkReachability::check({url(server, "127.0.0.1"), local_->cert}, 3.0))
            << "address literal";
    }
    {
        const TlsServer server(*local_, Behaviour::answer, withLength("HTTP/1.1 200 OK\r\n", kSuccessPage));
        EXPECT_FALSE(NetworkReachability::check({url(server), other_->cert}, 3.0)) << "untrusted certificate";
    }
    {
        const TlsServer server(*other_, Behaviour::answer, withLength("HTTP/1.1 200 OK\r\n", kSuccessPage));
        EXPECT_FALSE(NetworkReachability::check({url(server), other_->cert}, 3.0)) << "trusted, other name";
    }
    {
        const TlsServer server(*local_, Behaviour::answer, withLength("HTTP/1.1 200 OK\r\n", kSuccessPage));
        EXPECT_FALSE(NetworkReachability::check({url(server), ""}, 3.0)) << "not in the system's trust store";
    }
}

TEST_F(NetworkReachabilityTest, RefusesURLsItCannotFetchSafely) {
    const TlsServer server(*local_, Behaviour::answer, withLength("HTTP/1.1 200 OK\r\n", kSuccessPage));
    const std::string port = std::to_string(server.port());
    for (const std::string& bad :
         {"http://localhost:" + port + "/hotspot-detect.html", "localhost:" + port,
          "https://user:pw@localhost:" + port + "/", std::string("https://localhost:99999/"),
          "https://localhost:" + port + "/a b", "https://:" + port + "/"}) {
        EXPECT_FALSE(NetworkReachability::check({bad, local_->cert}, 1.0)) << bad;
    }
    EXPECT_TRUE(NetworkReachability::check({"HTTPS://localhost:" + port, local_->cert}, 3.0));
}

TEST_F(NetworkReachabilityTest, AServerThatNeverAnswersIsBoundedByTheTimeOut) {
    for (const Behaviour behaviour : {Behaviour::neverHandshake, Behaviour::neverAnswer}) {
        const TlsServer server(*local_, behaviour);
        const auto start = Clock::now();
        EXPECT_FALSE(NetworkReachability::check({url(server), local_->cert}, 0.4));
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(waited, 0.39) << "it gave up before its time-out";
        EXPECT_LT(waited, 0.4 + TCPProbe::boundGrace + 0.5);
    }
    // A complete answer on a connection the server keeps open is enough.
    const TlsServer open(*local_, Behaviour::answerAndKeepOpen,
                         withLength("HTTP/1.1 200 OK\r\n", kSuccessPage));
    const auto start = Clock::now();
    EXPECT_TRUE(NetworkReachability::check({url(open), local_->cert}, 3.0));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
}

}  // namespace
}  // namespace marnow
