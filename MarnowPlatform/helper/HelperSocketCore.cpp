#include "MarnowPlatform/helper/HelperSocketCore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "MarnowPlatform/linux/PeerCredentials.hpp"
#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "core/helper/AuthorityProtocol.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

constexpr int kAcceptPollMs = 200;
constexpr int kReadPollMs = 100;
constexpr std::size_t kReadChunk = 2048;
constexpr int kBacklog = 16;
// Buckets kept before the full ones (which a new bucket equals) are let go.
constexpr std::size_t kKeptBuckets = 256;

std::string quoted(std::string_view text) {
    std::string out;
    json::appendQuoted(out, text);
    return out;
}

void wipeBytes(char* data, std::size_t size) noexcept {
    volatile char* bytes = data;
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

RootHelperServerError::RootHelperServerError(Kind kind, std::int64_t length, std::string text,
                                             std::int32_t errorNumber)
    : kind_(kind), length_(length), text_(std::move(text)), errorNumber_(errorNumber) {
    switch (kind_) {
        case Kind::pathTooLong:
            description_ = "pathTooLong(" + std::to_string(length_) + ")";
            break;
        case Kind::notOurs:
            description_ = "notOurs(" + quoted(text_) + ")";
            break;
        case Kind::alreadyRunning:
            description_ = "alreadyRunning(" + quoted(text_) + ")";
            break;
        case Kind::system:
            description_ = "system(" + quoted(text_) + ", " + std::to_string(errorNumber_) + ")";
            break;
    }
}

RootHelperServerError RootHelperServerError::pathTooLong(std::int64_t length) {
    return RootHelperServerError(Kind::pathTooLong, length, {}, 0);
}
RootHelperServerError RootHelperServerError::notOurs(std::string message) {
    return RootHelperServerError(Kind::notOurs, 0, std::move(message), 0);
}
RootHelperServerError RootHelperServerError::alreadyRunning(std::string socketPath) {
    return RootHelperServerError(Kind::alreadyRunning, 0, std::move(socketPath), 0);
}
RootHelperServerError RootHelperServerError::system(std::string step, std::int32_t errorNumber) {
    return RootHelperServerError(Kind::system, 0, std::move(step), errorNumber);
}

// ---------------------------------------------------------------------------
// Life

HelperSocketCore::HelperSocketCore(HelperSocketLimits limits, Handler handler,
                                   std::shared_ptr<ControlClock> clock)
    : limits_(std::move(limits)),
      handler_(std::move(handler)),
      clock_(clock ? std::move(clock) : SystemControlClock::shared()),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HelperSocketCore::~HelperSocketCore() {
    stop();
}

void HelperSocketCore::start() {
    const std::string& path = limits_.socketPath;
    if (path.size() > unixsocket::kMaxPathBytes) {
        throw RootHelperServerError::pathTooLong(static_cast<std::int64_t>(path.size()));
    }
    const std::string lockPath = path + ".lock";
    UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lockFd.get() < 0) {
        throw RootHelperServerError::system("lock", errno);
    }
    if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        lockFd.reset();
        if (error == EWOULDBLOCK) {
            throw RootHelperServerError::alreadyRunning(path);
        }
        throw RootHelperServerError::system("lock", error);
    }

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
            throw RootHelperServerError::notOurs(path + " exists and is not a socket of this account");
        }
        ::unlink(path.c_str());
    }

    // Non-blocking: the accept thread takes what is queued and never waits in accept.
    UniqueFd listening(unixsocket::makeStreamSocket(true));
    if (listening.get() < 0) {
        throw RootHelperServerError::system("socket", errno);
    }
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw RootHelperServerError::system("bind", errno);
    }
    struct stat bound {};
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(listening.get(), kBacklog) != 0 ||
        ::lstat(path.c_str(), &bound) != 0) {
        const int error = errno;
        listening.reset();
        ::unlink(path.c_str());
        throw RootHelperServerError::system("listen", error);
    }
    {
        const MutexLock lock(mutex_);
        listening_ = true;
        lockFd_ = std::move(lockFd);
        bound_ = std::make_pair(bound.st_dev, bound.st_ino);
        stopped_ = false;
    }
    try {
        std::thread([self = shared_from_this(), fd = listening.get()] {
            self->acceptLoop(UniqueFd(fd));
        }).detach();
        listening.release();  // the accept thread's now
    } catch (const std::system_error& error) {
        {
            const MutexLock lock(mutex_);
            stopped_ = true;
            listening_ = false;
            lockFd = std::move(lockFd_);
            bound_.reset();
        }
        listening.reset();
        ::unlink(path.c_str());
        throw RootHelperServerError::system("thread", error.code().value());
    }
}

bool HelperSocketCore::stop() noexcept {
    bool listening = false;
    UniqueFd lockFd;  // released last, after the socket's removal
    std::optional<std::pair<dev_t, ino_t>> bound;
    {
        const MutexLock lock(mutex_);
        stopped_ = true;
        listening = std::exchange(listening_, false);
        lockFd = std::move(lockFd_);
        bound = std::exchange(bound_, std::nullopt);
    }
    wake();
    if (!listening) {
        return false;
    }
    struct stat now {};
    if (bound && ::lstat(limits_.socketPath.c_str(), &now) == 0 && now.st_dev == bound->first &&
        now.st_ino == bound->second) {
        ::unlink(limits_.socketPath.c_str());
    }
    return true;
}

bool HelperSocketCore::stopped() const {
    const MutexLock lock(mutex_);
    return stopped_;
}

std::map<std::string, std::int64_t, std::less<>> HelperSocketCore::refusals() const {
    const MutexLock lock(mutex_);
    return refused_;
}

std::int64_t HelperSocketCore::served() const {
    const MutexLock lock(mutex_);
    return served_;
}

int HelperSocketCore::connections() const {
    const MutexLock lock(mutex_);
    return connections_;
}

int HelperSocketCore::openConnections() const {
    const MutexLock lock(mutex_);
    return open_;
}

int HelperSocketCore::waitingRequests() const {
    const MutexLock lock(mutex_);
    return waiting_;
}

void HelperSocketCore::count(std::string_view reason) {
    const MutexLock lock(mutex_);
    auto found = refused_.find(reason);
    if (found == refused_.end()) {
        refused_.emplace(std::string(reason), 1);
    } else {
        ++found->second;
    }
}

// ---------------------------------------------------------------------------
// Accepting and reading

namespace {

// A request line that is zeroed when it goes, also when the thread meant to
// serve it cannot be made.
struct WipingDelete {
    void operator()(std::string* line) const noexcept {
        AuthorityProtocol::wipe(*line);
        delete line;
    }
};
using RequestLine = std::unique_ptr<std::string, WipingDelete>;

}  // namespace

// A connection the accept thread holds: it has no place (yet).
struct HelperSocketCore::Open {
    UniqueFd fd;
    std::uint32_t uid = 0;
    // Accept order, and (once its line came) line order: older first.
    std::uint64_t accepted = 0;
    std::uint64_t lineCame = 0;
    // Until when its line may take; once it came, until when it may wait
    // for a place.
    double deadline = 0;
    // The bytes of a line still coming.
    std::string bytes;
    // The complete request line: the connection waits for a place.
    RequestLine line;

    Open() = default;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { AuthorityProtocol::wipe(bytes); }

    bool gone() const noexcept { return fd.get() < 0; }
};

// The accept thread's work: the open connections are its alone.
class HelperSocketCore::Reader {
  public:
    explicit Reader(HelperSocketCore& core) : core_(core), limits_(core.limits_) {}
    ~Reader() {
        open_.clear();
        publish();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void run(int listening) {
        std::vector<pollfd> entries;
        while (!core_.stopped()) {
            entries.clear();
            entries.push_back(pollfd{listening, POLLIN, 0});
            entries.push_back(pollfd{core_.wakeFd_.get(), POLLIN, 0});
            for (const auto& open : open_) {
                // A waiting request is watched only for its peer's hang-up.
                entries.push_back(pollfd{open->fd.get(), static_cast<short>(open->line ? 0 : POLLIN), 0});
            }
            const int ready =
                ::poll(entries.data(), entries.size(), open_.empty() ? kAcceptPollMs : kReadPollMs);
            if (ready < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
                continue;
            }
            if (core_.stopped()) {
                break;
            }
            if ((entries[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)::read(core_.wakeFd_.get(), &count, sizeof count);
            }
            const double now = core_.clock_->now();
            for (std::size_t i = 0; ready > 0 && i < open_.size(); ++i) {
                const short events = entries[i + 2].revents;
                Open& open = *open_[i];
                if (events == 0) {
                    continue;
                }
                if (open.line) {
                    if ((events & (POLLHUP | POLLERR)) != 0) {
                        open.fd.reset();  // it gave up waiting
                    }
                } else {
                    readFrom(open, now);
                }
            }
            dropGone();
            expire(now);
            if ((entries[0].revents & POLLIN) != 0) {
                acceptSome(listening, now);
            }
            handOut();
            publish();
        }
    }

  private:
    static constexpr int kAcceptsPerRound = 32;
    static constexpr int kPauseMs = 50;

    void publish() {
        const auto waiting = std::count_if(open_.begin(), open_.end(), [](const std::unique_ptr<Open>& open) {
            return open->line != nullptr;
        });
        const MutexLock lock(core_.mutex_);
        core_.open_ = static_cast<int>(open_.size());
        core_.waiting_ = static_cast<int>(waiting);
    }

    void dropGone() {
        std::erase_if(open_, [](const std::unique_ptr<Open>& open) { return open->gone(); });
    }

    void acceptSome(int listening, double now) {
        for (int i = 0; i < kAcceptsPerRound; ++i) {
            UniqueFd accepted(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted.get() < 0) {
                const int error = errno;
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
                }
                return;
            }
            const std::optional<PeerCredential> peer = readPeerCredential(accepted.get());
            if (!peer) {
                core_.count("peer unidentified");
                continue;
            }
            std::optional<PeerRefusal> refusal;
            if (limits_.gate) {
                try {
                    refusal = limits_.gate(peer->uid);
                } catch (...) {
                    refusal = PeerRefusal{"peer refused", {}};
                }
            }
            if (refusal) {
                core_.count(refusal->reason);
                // The socket is non-blocking and still empty: the short line
                // goes at once or not at all.
                sendLine(accepted.get(), refusal->reply);
                continue;
            }
            admit(std::move(accepted), peer->uid, now);
        }
    }

    void admit(UniqueFd fd, std::uint32_t uid, double now) {
        if (!makeRoom(uid)) {
            core_.count("too many connections");
            return;
        }
        auto open = std::make_unique<Open>();
        open->fd = std::move(fd);
        open->uid = uid;
        open->accepted = ++order_;
        open->deadline = now + limits_.lineTimeout;
        Open& added = *open;
        open_.push_back(std::move(open));
        readFrom(added, now);  // its line may be there already
        dropGone();
    }

    // Room for one more open connection of `uid`: a silent one goes when a
    // bound is reached; false when none can.
    bool makeRoom(std::uint32_t uid) {
        std::map<std::uint32_t, int> byUid;
        for (const auto& open : open_) {
            ++byUid[open->uid];
        }
        if (byUid[uid] >= limits_.maxOpenPerUid) {
            return dropSilent(uid);
        }
        if (static_cast<int>(open_.size()) >= limits_.maxOpen) {
            const auto most = std::max_element(
                byUid.begin(), byUid.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
            return dropSilent(most->first);
        }
        return true;
    }

    // Lets go of the oldest connection of `uid` that sent nothing, else of the
    // oldest one still sending its line; false when it has neither.
    bool dropSilent(std::uint32_t uid) {
        Open* chosen = nullptr;
        for (const auto& open : open_) {
            if (open->uid != uid || open->line) {
                continue;
            }
            const bool better =
                chosen == nullptr || (open->bytes.empty() && !chosen->bytes.empty()) ||
                (open->bytes.empty() == chosen->bytes.empty() && open->accepted < chosen->accepted);
            if (better) {
                chosen = open.get();
            }
        }
        if (chosen == nullptr) {
            return false;
        }
        chosen->fd.reset();
        core_.count("silent connection dropped");
        dropGone();
        return true;
    }

    // Reads what the peer sent, without waiting. The line, once complete,
    // waits for a place; a connection that cannot give one is let go.
    void readFrom(Open& open, double now) {
        char chunk[kReadChunk];
        const auto letGo = [&](std::optional<std::string_view> why) {
            if (why) {
                core_.count(*why);
            }
            core_.count("no request line");
            open.fd.reset();
        };
        for (;;) {
            const ssize_t n = ::read(open.fd.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN) {
                    letGo(std::nullopt);
                }
                break;
            }
            if (n == 0) {
                letGo(std::nullopt);
                break;
            }
            const std::string_view bytes(chunk, static_cast<std::size_t>(n));
            const std::size_t feed = bytes.find('\n');
            if (feed != std::string_view::npos) {
                if (open.bytes.size() + feed > limits_.maxLineBytes) {
                    letGo(std::nullopt);
                    break;
                }
                RequestLine line(new std::string());
                line->reserve(open.bytes.size() + feed);
                line->append(open.bytes).append(bytes.substr(0, feed));
                AuthorityProtocol::wipe(open.bytes);
                open.line = std::move(line);
                open.lineCame = ++order_;
                open.deadline = now + limits_.placeWait;
                break;
            }
            if (open.bytes.empty()) {
                // Reserved once, so no growth leaves a copy behind.
                open.bytes.reserve(limits_.maxLineBytes + kReadChunk + 1);
            }
            open.bytes.append(bytes);
            if (open.bytes.size() >= limits_.maxLineBytes + 1) {
                sendLine(open.fd.get(), limits_.oversizedReply);
                letGo("oversized");
                break;
            }
        }
        wipeBytes(chunk, sizeof chunk);
    }

    void expire(double now) {
        for (const auto& open : open_) {
            if (now < open->deadline) {
                continue;
            }
            if (open->line) {
                sendLine(open->fd.get(), limits_.busyReply);
                core_.count("busy");
            } else {
                core_.count("line timeout");
                core_.count("no request line");
            }
            open->fd.reset();
        }
        dropGone();
    }

    // Places to the waiting requests, in the order their lines came.
    void handOut() {
        std::vector<Open*> waiting;
        for (const auto& open : open_) {
            if (open->line) {
                waiting.push_back(open.get());
            }
        }
        std::sort(waiting.begin(), waiting.end(),
                  [](const Open* a, const Open* b) { return a->lineCame < b->lineCame; });
        for (Open* open : waiting) {
            if (!core_.takePlace(open->uid)) {
                continue;
            }
            try {
                std::thread([self = core_.shared_from_this(), fd = open->fd.get(), uid = open->uid,
                             line = std::move(open->line)]() mutable {
                    self->serve(UniqueFd(fd), uid, std::move(*line));
                }).detach();
                open->fd.release();  // the connection thread's now
            } catch (const std::system_error&) {
                core_.releasePlace(open->uid);
                open->fd.reset();
            }
            open->line.reset();
            open->fd.reset();
        }
        dropGone();
    }

    // Sends `line` and a line feed without waiting; nothing for an empty one.
    static void sendLine(int fd, const std::string& line) {
        if (line.empty() || fd < 0) {
            return;
        }
        const std::string bytes = line + "\n";
        (void)unixsocket::sendNoSignal(fd, bytes.data(), bytes.size());
    }

    HelperSocketCore& core_;
    const HelperSocketLimits& limits_;
    std::vector<std::unique_ptr<Open>> open_;
    std::uint64_t order_ = 0;
};

void HelperSocketCore::acceptLoop(UniqueFd listening) {
    nameCurrentThread(limits_.acceptThreadName);
    Reader(*this).run(listening.get());
}

void HelperSocketCore::wake() const noexcept {
    if (wakeFd_.get() >= 0) {
        const std::uint64_t one = 1;
        (void)::write(wakeFd_.get(), &one, sizeof one);
    }
}

bool HelperSocketCore::takePlace(std::uint32_t uid) {
    const MutexLock lock(mutex_);
    int& mine = connectionsByUid_[uid];
    if (connections_ >= limits_.maxConnections || mine >= limits_.maxConnectionsPerUid) {
        if (mine == 0) {
            connectionsByUid_.erase(uid);
        }
        return false;
    }
    ++connections_;
    ++mine;
    return true;
}

void HelperSocketCore::releasePlace(std::uint32_t uid) {
    {
        const MutexLock lock(mutex_);
        --connections_;
        const auto found = connectionsByUid_.find(uid);
        if (found != connectionsByUid_.end() && --found->second <= 0) {
            connectionsByUid_.erase(found);
        }
    }
    wake();  // a waiting request may take it
}

void HelperSocketCore::serve(UniqueFd descriptor, std::uint32_t uid, std::string line) {
    nameCurrentThread(limits_.connectionThreadName);
    {
        Connection connection(*this, descriptor.get(), uid, std::move(line));
        try {
            handler_(connection);
        } catch (...) {
            // One connection's failure ends that connection only.
        }
    }
    // The peer sees the end before the place is given back.
    descriptor.reset();
    releasePlace(uid);
}

// ---------------------------------------------------------------------------
// One connection

bool HelperSocketCore::Connection::takeToken() {
    const double now = core_.clock_->now();
    const HelperSocketLimits& limits = core_.limits_;
    const MutexLock lock(core_.mutex_);
    auto& buckets = core_.buckets_;
    auto found = buckets.find(uid_);
    if (found == buckets.end()) {
        if (buckets.size() >= kKeptBuckets) {
            // A bucket that has filled up again is no different from a new one.
            std::erase_if(buckets, [&](const auto& entry) {
                const TokenBucket& bucket = entry.second;
                const double earned =
                    bucket.last() ? (now - *bucket.last()) * bucket.refillPerSecond() : bucket.capacity();
                return bucket.tokens() + earned >= bucket.capacity();
            });
        }
        found = buckets.emplace(uid_, TokenBucket(limits.bucketCapacity, limits.bucketRefillPerSecond)).first;
    }
    return found->second.take(now);
}

bool HelperSocketCore::Connection::peerConnected() const {
    pollfd entry{fd_, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) < 0) {
        return true;  // not known to be gone
    }
    return (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0;
}

void HelperSocketCore::Connection::countRefusal(std::string_view reason) {
    core_.count(reason);
}

void HelperSocketCore::Connection::countServed() {
    const MutexLock lock(core_.mutex_);
    ++core_.served_;
}

HelperSocketCore::Connection::~Connection() {
    if (line_) {
        AuthorityProtocol::wipe(*line_);
    }
}

std::optional<std::string> HelperSocketCore::Connection::readLine() {
    return std::exchange(line_, std::nullopt);
}

void HelperSocketCore::Connection::write(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line).push_back('\n');
    const double deadline = core_.clock_->now() + core_.limits_.writeTimeout;
    std::size_t sent = 0;
    while (sent < bytes.size() && core_.clock_->now() < deadline) {
        const long n = unixsocket::sendNoSignal(fd_, bytes.data() + sent, bytes.size() - sent);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            break;
        }
    }
    AuthorityProtocol::wipe(bytes);
}

}  // namespace marnow
