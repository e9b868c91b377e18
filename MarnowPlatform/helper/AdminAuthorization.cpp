#include "MarnowPlatform/helper/AdminAuthorization.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/linux/LocalAuthority.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "MarnowPlatform/safety/RootOwnedPath.hpp"
#include "core/helper/AuthorityProtocol.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

constexpr std::size_t kMaxRightFileBytes = 65536;

// A value of the stored definition as the intact check compares it:
// "n:<integer>" for numbers and booleans, "s:<text>" for texts.
std::optional<std::string> comparisonText(const JSONValue& value) {
    if (const bool* b = value.ifBool()) {
        return std::string(*b ? "n:1" : "n:0");
    }
    if (const std::int64_t* i = value.ifInt()) {
        return "n:" + std::to_string(*i);
    }
    if (const double* d = value.ifDouble()) {
        if (!std::isfinite(*d) || std::fabs(*d) > 9.0e18) {
            return std::nullopt;
        }
        return "n:" + std::to_string(static_cast<std::int64_t>(*d));
    }
    if (const std::string* s = value.ifString()) {
        return "s:" + *s;
    }
    return std::nullopt;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    FileRead file = readRegularFile(path, kMaxRightFileBytes, Links::refuse);
    if (!file) {
        return std::nullopt;
    }
    return std::move(file.bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Authorization services over the local authority's grants

SystemAuthorizationServices::SystemAuthorizationServices() : grants_(AuthorityGrants::process()) {}

SystemAuthorizationServices::SystemAuthorizationServices(std::shared_ptr<AuthorityGrants> grants)
    : grants_(std::move(grants)) {}

std::optional<AuthorizationRef> SystemAuthorizationServices::ref(std::string_view externalForm) const {
    if (externalForm.size() != AuthorityProtocol::externalFormBytes) {
        return std::nullopt;
    }
    return grants_->ref(externalForm);
}

std::int32_t SystemAuthorizationServices::copyRights(AuthorizationRef ref, std::string_view right,
                                                     std::int32_t flags) const {
    (void)flags;  // nothing here can interact or extend a grant
    if (ref == 0) {
        return AuthorizationStatus::invalidRef;
    }
    return grants_->holds(ref, right) ? AuthorizationStatus::success : AuthorizationStatus::denied;
}

void SystemAuthorizationServices::free(AuthorizationRef ref, bool destroyRights) const {
    if (ref != 0 && destroyRights) {
        grants_->erase(ref);
    }
}

bool SecurityAdminAuthorizer::isAuthorized(std::string_view externalForm, std::string_view right) const {
    if (right.empty()) {
        return false;
    }
    const std::optional<AuthorizationRef> ref = services_->ref(externalForm);
    if (!ref) {
        return false;
    }
    const std::int32_t status = services_->copyRights(*ref, right, 0);
    services_->free(*ref, true);
    return status == AuthorizationStatus::success;
}

// ---------------------------------------------------------------------------
// The rights folder

std::string defaultRightsDirectory() {
    return RootHelperPaths::production().rightsDirectory();
}

std::optional<std::string> rightFilePath(const std::string& folder, std::string_view name) {
    if (name.empty() || name.front() == '.' || name.size() > 255) {
        return std::nullopt;
    }
    for (const char c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return std::nullopt;
        }
    }
    return folder + "/" + std::string(name) + ".json";
}

std::int32_t SystemRightWriter::setRight(std::string_view name, const RightDefinition& rule) const {
    const std::optional<std::string> path = rightFilePath(folder_, name);
    if (!path) {
        return AuthorizationStatus::internal;
    }
    if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
        return AuthorizationStatus::internal;
    }
    struct stat info {};
    if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 022) != 0) {
        return AuthorizationStatus::internal;
    }
    try {
        atomicWrite(json::write(JSONValue(rule), json::kFileStyle), *path);
    } catch (const std::exception&) {
        return AuthorizationStatus::internal;
    }
    if (::chmod(path->c_str(), 0644) != 0) {
        return AuthorizationStatus::internal;
    }
    return AuthorizationStatus::success;
}

SystemRightReader::SystemRightReader(std::string folder)
    : folder_(std::move(folder)), ownerUid_(::geteuid()) {}

std::optional<RightDefinition> SystemRightReader::getRight(std::string_view name) const {
    const std::optional<std::string> path = rightFilePath(folder_, name);
    if (!path || !RootOwnedPath::judge(*path, ownerUid_, "/").isOk()) {
        return std::nullopt;
    }
    const std::optional<std::string> data = readSmallFile(*path);
    if (!data) {
        return std::nullopt;
    }
    json::ParseResult parsed = json::parse(*data);
    if (!parsed.ok() || !parsed.value().isObject()) {
        return std::nullopt;
    }
    return std::move(parsed).value().asObject();
}

// ---------------------------------------------------------------------------
// The right

const RightDefinition& SecurityAdminRight::rule() {
    static const RightDefinition definition{
        {"class", JSONValue("user")},
        {"comment", JSONValue("Allow a root job to run, or stop allowing it")},
        {"group", JSONValue("admin")},
        {"authenticate-user", JSONValue(true)},
        {"allow-root", JSONValue(false)},
        {"timeout", JSONValue(30)},
        {"shared", JSONValue(false)},
        {"session-owner", JSONValue(false)},
        {"version", JSONValue(1)},
    };
    return definition;
}

bool SecurityAdminRight::matches(const std::optional<RightDefinition>& stored) {
    if (!stored) {
        return false;
    }
    static constexpr std::string_view kCompared[] = {"class",   "group",  "authenticate-user", "allow-root",
                                                     "timeout", "shared", "session-owner"};
    const RightDefinition& expected = rule();
    for (const std::string_view key : kCompared) {
        const auto mine = expected.find(key);
        const auto theirs = stored->find(key);
        if (mine == expected.end() || theirs == stored->end()) {
            return false;
        }
        const std::optional<std::string> a = comparisonText(mine->second);
        const std::optional<std::string> b = comparisonText(theirs->second);
        if (!a || !b || *a != *b) {
            return false;
        }
    }
    return true;
}

bool SecurityAdminRight::install(std::string_view base, const AuthorizationRightWriter& writer) {
    return writer.setRight(base, rule()) == AuthorizationStatus::success;
}

bool SecurityAdminRight::isIntact(std::string_view base, const AuthorizationRightReader& reader) {
    return matches(reader.getRight(base));
}

// ---------------------------------------------------------------------------
// The app's provider

AdminCredentials::~AdminCredentials() {
    AuthorityProtocol::wipe(password);
}

std::string SecurityAdminAuthorizationProvider::defaultSocketPath() {
    return RootHelperPaths::production().authoritySocketPath();
}

SecurityAdminAuthorizationProvider::SecurityAdminAuthorizationProvider(CredentialPrompt prompt,
                                                                       std::string socketPath,
                                                                       double timeoutSeconds)
    : prompt_(std::move(prompt)), socketPath_(std::move(socketPath)), timeoutSeconds_(timeoutSeconds) {}

namespace {

using SteadyClock = std::chrono::steady_clock;

// The pause before a request the authority answered busy is sent again.
constexpr int kBusyPauseMs = 250;

int millisLeft(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

double secondsLeft(SteadyClock::time_point deadline) {
    return std::chrono::duration<double>(deadline - SteadyClock::now()).count();
}

// One line to the authority and one line back; nothing on any failure.
std::optional<std::string> exchangeLine(const std::string& socketPath, const std::string& line,
                                        double timeout) {
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(std::max(timeout, 0.0)));
    sockaddr_un address{};
    socklen_t length = 0;
    if (!unixsocket::makeAddress(socketPath, address, length)) {
        return std::nullopt;
    }
    // A blocking connect waits while the authority's listen queue is full
    // (a non-blocking one would fail with EAGAIN at once); the send time-out
    // bounds that wait. The rest of the exchange polls.
    const UniqueFd fd(unixsocket::makeStreamSocket(false));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    for (;;) {
        const int left = millisLeft(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        const timeval limit{left / 1000, static_cast<suseconds_t>((left % 1000) * 1000)};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
            return std::nullopt;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
            errno == EISCONN) {
            break;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return std::nullopt;
        }
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < line.size()) {
        const long n = unixsocket::sendNoSignal(fd.get(), line.data() + sent, line.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (millisLeft(deadline) == 0 ||
                unixsocket::waitFor(fd.get(), POLLOUT, millisLeft(deadline)) < 0) {
                return std::nullopt;
            }
            continue;
        }
        return std::nullopt;
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const int left = millisLeft(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        const int ready = unixsocket::waitFor(fd.get(), POLLIN, left);
        if (ready < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = answer.find('\n');
        if (end != std::string::npos) {
            answer.resize(end);
            return answer;
        }
        if (answer.size() > 65536) {
            return std::nullopt;
        }
    }
}

}  // namespace

std::future<AdminAuthorizationAnswer> AdminAuthorizationProvider::answer(std::string reason,
                                                                         std::string right) {
    return std::async(
        std::launch::deferred, [form = externalForm(std::move(reason), std::move(right))]() mutable {
            std::optional<std::string> got = form.get();
            return got ? AdminAuthorizationAnswer::granted(std::move(*got))
                       : AdminAuthorizationAnswer::refused(AdminAuthorizationAnswer::Kind::cancelled);
        });
}

AdminAuthorizationAnswer SecurityAdminAuthorizationProvider::obtainAnswer(const std::string& reason,
                                                                          const std::string& right) {
    using Kind = AdminAuthorizationAnswer::Kind;
    std::optional<AdminCredentials> credentials = prompt_ ? prompt_(reason) : std::nullopt;
    if (!credentials) {
        return AdminAuthorizationAnswer::refused(Kind::cancelled);
    }
    std::string line = AuthorityProtocol::encodeAuthorize(right, credentials->user, credentials->password);
    AuthorityProtocol::wipe(credentials->password);
    line.push_back('\n');
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(std::max(timeoutSeconds_, 0.0)));
    std::optional<std::string> answer;
    std::optional<AuthorityResponse> response;
    bool busy = false;
    for (;;) {
        answer = exchangeLine(socketPath_, line, secondsLeft(deadline));
        response = answer ? AuthorityProtocol::decodeResponse(*answer) : std::nullopt;
        if (!response || response->ok || !response->error ||
            response->error->code != AuthorityProtocol::busyCode) {
            break;
        }
        // Every place of this user was taken: its turn may come yet.
        busy = true;
        if (millisLeft(deadline) <= kBusyPauseMs) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
    }
    AuthorityProtocol::wipe(line);
    // Busy to the end: the last answer said so, or the time ran out while
    // the request waited its turn again.
    const bool stillBusy =
        busy &&
        (!answer || (response && response->error && response->error->code == AuthorityProtocol::busyCode));
    if (stillBusy) {
        return AdminAuthorizationAnswer::busy();
    }
    if (!answer) {
        return AdminAuthorizationAnswer::refused(Kind::unavailable);
    }
    if (!response || !response->ok || !response->auth) {
        const bool denied =
            response && response->error && response->error->code == AuthorityProtocol::deniedCode;
        return AdminAuthorizationAnswer::refused(denied ? Kind::denied : Kind::unavailable);
    }
    const MutexLock lock(mutex_);
    live_[*response->auth] = true;
    return AdminAuthorizationAnswer::granted(*response->auth);
}

std::optional<std::string> SecurityAdminAuthorizationProvider::obtain(const std::string& reason,
                                                                      const std::string& right) {
    return obtainAnswer(reason, right).externalForm;
}

std::future<std::optional<std::string>> SecurityAdminAuthorizationProvider::externalForm(std::string reason,
                                                                                         std::string right) {
    return std::async(std::launch::async, [self = shared_from_this(), reason = std::move(reason),
                                           right = std::move(right)] { return self->obtain(reason, right); });
}

std::future<AdminAuthorizationAnswer> SecurityAdminAuthorizationProvider::answer(std::string reason,
                                                                                 std::string right) {
    return std::async(std::launch::async,
                      [self = shared_from_this(), reason = std::move(reason), right = std::move(right)] {
                          return self->obtainAnswer(reason, right);
                      });
}

void SecurityAdminAuthorizationProvider::release(const std::string& externalForm) {
    {
        const MutexLock lock(mutex_);
        if (live_.erase(externalForm) == 0) {
            return;
        }
    }
    std::string line = AuthorityProtocol::encodeRelease(externalForm);
    line.push_back('\n');
    (void)exchangeLine(socketPath_, line, timeoutSeconds_);
}

}  // namespace marnow
