#include "tests/cli/CtlTestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace marnow::test {

CtlEnvironment capturedEnvironment(std::shared_ptr<Captured> captured, std::string home, std::int64_t now) {
    CtlEnvironment env(
        std::move(home), [now] { return CtlClock::fixed(now, "UTC"); },
        [captured](const std::string& text) {
            captured->out += text;
            ++captured->outWrites;
        },
        [captured](const std::string& text) {
            captured->err += text;
            ++captured->errWrites;
        },
        false, [] { return std::optional<std::string>(); },
        [captured](double seconds) { captured->sleeps.push_back(seconds); }, {});
    return env;
}

struct FakeDaemon::State {
    mutable std::mutex mutex;
    std::vector<IPCRequest> requests;
    Answer answer;
};

FakeDaemon::FakeDaemon(const std::string& supportDir, Answer answer) : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    auto state = state_;
    auto handler = makeControlHandler([state](IPCRequest request, ControlReply reply) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->requests.push_back(request);
        }
        reply.send(state->answer(request));
    });
    server_ = std::make_unique<ControlServer>(
        ControlServerConfig(supportDir + "/run/control.sock", ::getuid()), std::move(handler));
    server_->start();
}

FakeDaemon::~FakeDaemon() {
    server_->stop();
}

std::vector<IPCRequest> FakeDaemon::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

RawServer::RawServer(const std::string& path, std::function<void(int fd)> serve) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serve(fd);
                ::close(fd);
            }
        }
    });
}

RawServer::~RawServer() {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
}

std::string RawServer::readLine(int fd) {
    std::string line;
    char ch = 0;
    while (::read(fd, &ch, 1) == 1 && ch != '\n') {
        line.push_back(ch);
    }
    return line;
}

void RawServer::writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace marnow::test
