// A stand-in for the outside approver service: a Unix-domain stream socket
// server on a path of the test's choosing. Each accepted connection is handed
// to the test's handler on a thread of its own; the handler reads the request
// line and answers (or stays silent, or answers wrongly) as the case needs.
// The destructor stops accepting, shuts every connection down and joins all
// threads, so a test never leaves a thread or a socket behind.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace marnow::test {

class FakeApprover {
  public:
    using Handler = std::function<void(int fd)>;

    // Listens at `path` with the given backlog. With `accepting` false the
    // server never accepts: connections queue in the backlog and stay
    // unanswered.
    FakeApprover(const std::string& path, Handler handler, int backlog = 16, bool accepting = true)
        : handler_(std::move(handler)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listener_ < 0 || path.size() >= sizeof address.sun_path) {
            throw std::runtime_error("cannot make the fake approver's socket");
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, backlog) != 0) {
            ::close(listener_);
            throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
        }
        if (accepting) {
            acceptor_ = std::thread([this] { acceptLoop(); });
        }
    }

    ~FakeApprover() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        {
            const std::lock_guard lock(mutex_);
            for (const int fd : connections_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto& worker : workers_) {
            worker.join();
        }
        for (const int fd : connections_) {
            ::close(fd);
        }
        ::close(listener_);
    }

    FakeApprover(const FakeApprover&) = delete;
    FakeApprover& operator=(const FakeApprover&) = delete;

    int accepted() const { return accepted_; }
    int listener() const { return listener_; }

    // Reads one line (without its line feed) from a connection, or nothing
    // when the stream ends first.
    static std::optional<std::string> readLine(int fd) {
        std::string line;
        char byte = 0;
        while (::read(fd, &byte, 1) == 1) {
            if (byte == '\n') {
                return line;
            }
            line.push_back(byte);
        }
        return std::nullopt;
    }

    static void writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Waits until the peer closes its end (what a silent approver does).
    static void drain(int fd) {
        char buffer[256];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }

  private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) {
                    return;
                }
                continue;
            }
            const std::lock_guard lock(mutex_);
            ++accepted_;
            connections_.push_back(fd);
            workers_.emplace_back([this, fd] {
                handler_(fd);
                ::shutdown(fd, SHUT_WR);  // the reply ends with the stream
            });
        }
    }

    Handler handler_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace marnow::test
