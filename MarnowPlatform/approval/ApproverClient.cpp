#include "MarnowPlatform/approval/ApproverClient.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"
#include "core/Product.hpp"
#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kNonceBytes = 32;

// Finite, not negative, and below 2^31 milliseconds; otherwise an error
// that names the value and what was not done.
void requireValidTimeout(double seconds, std::string_view what, std::string_view notDone) {
    if (!(std::isfinite(seconds) && seconds >= 0 && seconds * 1000.0 < 2147483648.0)) {
        throw std::invalid_argument(std::string(what) +
                                    " must be a finite number of seconds from 0 to below 2147483.648, not " +
                                    std::to_string(seconds) + "; " + std::string(notDone));
    }
}

// 32 bytes from the secure random source as 64 lower-case hexadecimal
// digits, or an empty text when the source fails.
std::string freshNonce() {
    unsigned char bytes[kNonceBytes];
    if (!fillRandom(bytes, sizeof bytes)) {
        return std::string();
    }
    return hex::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Sets the kernel's send time-out to what is left until `deadline`, at least
// one microsecond (a zero time-out would mean none at all), so a first
// attempt is always made and never blocks past the deadline by more than
// that. False when the option cannot be set.
bool limitSendsUntil(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() < 1) {
        left = std::chrono::microseconds(1);
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool connectUntil(int fd, const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());  // zero-terminated by the initialisation
    for (;;) {
        if (!limitSendsUntil(fd, deadline)) {
            return false;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return true;
        }
        if (errno == EISCONN) {
            return true;  // an interrupted attempt completed meanwhile
        }
        if (errno != EINTR || Clock::now() >= deadline) {
            return false;  // EAGAIN: the listener's backlog stayed full until the deadline
        }
    }
}

bool writeAllUntil(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!limitSendsUntil(fd, deadline)) {
            return false;
        }
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR && Clock::now() < deadline) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The whole milliseconds left until `deadline`, rounded up, never below 0.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// The reply line without its line feed: up to a line feed, the end of the
// stream, or the first byte past the cap. Nothing when a wait ends without
// data or a read fails.
std::optional<std::string> readReplyUntil(int fd, Clock::time_point deadline) {
    std::string reply;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, millisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return std::nullopt;
        }
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::read(fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0 || byte == '\n') {
            return reply;
        }
        reply.push_back(byte);
        if (reply.size() > ApproverReply::maxBytes) {
            return reply;  // verifySigned refuses it; nothing more is read
        }
    }
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return std::string();
}

}  // namespace

ApproverClient::ApproverClient(std::string socketPath, std::optional<std::string_view> publicKey,
                               double timeoutSeconds)
    : socketPath_(std::move(socketPath)), timeout_(timeoutSeconds) {
    requireValidTimeout(timeoutSeconds, "the approver client's time-out", "no client was made");
    if (publicKey) {
        checker_ = Ed25519ApprovalChecker::fromPublicKey(*publicKey);
    }
}

ApproverClient ApproverClient::forProduct() {
    return forKeyHex(Product::approvalPublicKeyHex);
}

ApproverClient ApproverClient::forKeyHex(std::string_view publicKeyHex) {
    const auto key = ApprovalTokens::publicKey(publicKeyHex);
    return ApproverClient(defaultSocketPath(), key ? std::optional<std::string_view>(*key) : std::nullopt,
                          productTimeoutSeconds);
}

std::string ApproverClient::defaultSocketPath() {
    return homeFolder() + "/Library/Application Support/" + std::string(Product::displayName) +
           "Approver/approver.sock";
}

bool ApproverClient::spend(std::string_view label, std::string_view sha256) const {
    const auto reply = exchange(ApproverRequest::spend(std::string(label), std::string(sha256)), timeout_);
    return reply && reply->spent == true;
}

std::optional<ApproverReply> ApproverClient::check(std::string_view label, double waitingSeconds) const {
    requireValidTimeout(waitingSeconds, "the time to wait for the approver", "nothing was sent");
    return exchange(ApproverRequest::check(std::string(label)), waitingSeconds);
}

std::optional<ApproverReply> ApproverClient::exchange(const ApproverRequest& request,
                                                      double timeoutSeconds) const {
    if (!checker_) {
        return std::nullopt;
    }
    const std::string nonce = freshNonce();
    if (nonce.size() != 2 * kNonceBytes) {
        return std::nullopt;
    }
    JSONValue::Object line;
    for (auto& [key, value] : request.fields()) {
        line.emplace(key, value);
    }
    line.emplace("nonce", nonce);
    const std::string requestLine = json::canonical(JSONValue(std::move(line))) + "\n";

    if (socketPath_.size() > maxSocketPathBytes || socketPath_.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return std::nullopt;
    }
    const auto timeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    const Clock::time_point sendDeadline = Clock::now() + timeout;
    if (!connectUntil(socket.get(), socketPath_, sendDeadline) ||
        !writeAllUntil(socket.get(), requestLine, sendDeadline)) {
        return std::nullopt;
    }
    const auto reply = readReplyUntil(socket.get(), Clock::now() + timeout);
    if (!reply) {
        return std::nullopt;
    }
    return ApproverReply::verifySigned(*reply, nonce, request, *checker_);
}

}  // namespace marnow
