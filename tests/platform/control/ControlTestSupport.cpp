#include "tests/platform/control/ControlTestSupport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "MarnowPlatform/linux/UnixSocket.hpp"

namespace marnow::test {

RawClient::RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    socklen_t length = 0;
    if (fd_ < 0 || !unixsocket::makeAddress(path, address, length) ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RawClient::send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> RawClient::readLine(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
        if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || unixsocket::waitFor(fd_, POLLIN, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool RawClient::closedByServer(std::chrono::milliseconds guard) {
    if (!buffer_.empty()) {
        return false;
    }
    if (unixsocket::waitFor(fd_, POLLIN, static_cast<int>(guard.count())) <= 0) {
        return false;
    }
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool RawClient::readable(std::chrono::milliseconds wait) {
    return !buffer_.empty() || unixsocket::waitFor(fd_, POLLIN, static_cast<int>(wait.count())) > 0;
}

bool advanceUntil(ManualControlClock& clock, double step, const std::function<bool()>& done, int maxSteps) {
    for (int i = 0; i < maxSteps; ++i) {
        if (done()) {
            return true;
        }
        clock.advance(step);
        // The server handles the deadlines the step passed on its own
        // thread; give it a moment before the next step.
        for (int j = 0; j < 30 && !done(); ++j) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return done();
}

IPCResponse echoResponse(const IPCRequest& request) {
    return IPCResponse::success(
        request.id,
        JSONValue::object({{"verb", JSONValue(rawValue(request.verb))},
                           {"label", request.label ? JSONValue(*request.label) : JSONValue::null()}}));
}

std::shared_ptr<ControlHandler> echoHandler() {
    return makeControlHandler(
        [](IPCRequest request, ControlReply reply) { reply.send(echoResponse(request)); });
}

void HeldHandler::handle(IPCRequest request, ControlReply reply) {
    const std::lock_guard lock(mutex_);
    held_.emplace_back(std::move(request), std::move(reply));
}

std::size_t HeldHandler::waiting() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
}

bool HeldHandler::releaseOne() {
    std::optional<std::pair<IPCRequest, ControlReply>> next;
    {
        const std::lock_guard lock(mutex_);
        if (held_.empty()) {
            return false;
        }
        next.emplace(std::move(held_.front()));
        held_.pop_front();
    }
    next->second.send(echoResponse(next->first));
    return true;
}

void HeldHandler::releaseAll() {
    while (releaseOne()) {
    }
}

void HeldHandler::dropAll() {
    std::deque<std::pair<IPCRequest, ControlReply>> dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped.swap(held_);
    }
}

std::string failureLine(std::optional<std::string> id, IPCErrorCode code, const std::string& message) {
    return IPCResponse::failure(std::move(id), IPCError(code, message)).encoded();
}

std::string requestLine(IPCVerb verb, const std::string& id) {
    IPCRequest request;
    request.id = id;
    request.verb = verb;
    if (ipcVerbNeedsLabel(verb)) {
        request.label.emplace(1, 'x');
    }
    std::string line = request.encoded();
    line.push_back('\n');
    return line;
}

}  // namespace marnow::test
