#include "tests/ui/support/ScriptedControlServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/ipc/IPCCodec.hpp"

namespace marnow::ui::test {
namespace {

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// One line without its line feed; empty at end of file or after 5 s.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            return line;
        }
        if (::read(fd, &c, 1) != 1 || c == '\n') {
            return line;
        }
        line += c;
    }
}

}  // namespace

ScriptedControlServer::Step ScriptedControlServer::reply(
    std::function<IPCResponse(const IPCRequest&)> respond) {
    Step step;
    step.kind = Step::Kind::reply;
    step.respond = std::move(respond);
    return step;
}

ScriptedControlServer::Step ScriptedControlServer::success(JSONValue result) {
    return reply([result](const IPCRequest& request) { return IPCResponse::success(request.id, result); });
}

ScriptedControlServer::Step ScriptedControlServer::error(IPCErrorCode code, std::string message) {
    return reply([code, message](const IPCRequest& request) {
        return IPCResponse::failure(request.id, IPCError(code, message));
    });
}

ScriptedControlServer::Step ScriptedControlServer::garbage(std::string bytes) {
    Step step;
    step.kind = Step::Kind::garbage;
    step.bytes = std::move(bytes);
    return step;
}

ScriptedControlServer::Step ScriptedControlServer::silence() {
    Step step;
    step.kind = Step::Kind::silence;
    return step;
}

ScriptedControlServer::Step ScriptedControlServer::earlyClose() {
    Step step;
    step.kind = Step::Kind::earlyClose;
    return step;
}

ScriptedControlServer::ScriptedControlServer(std::string socketPath) : path_(std::move(socketPath)) {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || path_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("scripted server: no socket for " + path_);
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("scripted server: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
}

ScriptedControlServer::~ScriptedControlServer() {
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &stop, 1);
    thread_.join();
    release();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
}

ScriptedControlServer& ScriptedControlServer::then(Step step) {
    const std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    return *this;
}

std::vector<IPCRequest> ScriptedControlServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedControlServer::release() {
    std::vector<int> held;
    {
        const std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (const int fd : held) {
        ::close(fd);
    }
}

void ScriptedControlServer::serve() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            handle(fd);
        }
    }
}

void ScriptedControlServer::handle(int fd) {
    const std::string line = readLine(fd);
    IPCRequest request;
    const IPCParseResult parsed = IPCCodec::parse(line);
    if (const auto* ok = std::get_if<IPCRequest>(&parsed)) {
        request = *ok;
    } else {
        request.id = "<unparsable>";
    }
    Step step = success();
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!steps_.empty()) {
            step = std::move(steps_.front());
            steps_.pop_front();
        }
    }
    switch (step.kind) {
        case Step::Kind::reply:
            writeAll(fd, step.respond(request).encoded() + "\n");
            break;
        case Step::Kind::garbage:
            writeAll(fd, step.bytes);
            break;
        case Step::Kind::silence: {
            const std::lock_guard lock(mutex_);
            held_.push_back(fd);
            return;
        }
        case Step::Kind::earlyClose:
            break;
    }
    ::close(fd);
}

}  // namespace marnow::ui::test
