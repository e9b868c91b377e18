#include "MarnowPlatform/helper/RootHelperServer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "MarnowPlatform/control/PeerCheckQueue.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/linux/PeerToken.hpp"
#include "core/helper/HelperCodec.hpp"
#include "core/text/NumberFormat.hpp"

namespace marnow {

namespace {

std::string replyLine(const HelperError& error) {
    return HelperCodec::encode(HelperResponse::failure(std::nullopt, error));
}

constexpr double kRefusalLogInterval = 10;
// How often a connection waiting for its peer's identification looks at the
// clock and at a stop.
constexpr auto kIdentifyPoll = std::chrono::milliseconds(50);
constexpr std::string_view kBusyMessage = "the helper is busy; try again";

}  // namespace

// The log of refused peers: any local process can connect as often as it
// likes, so each reason is written at most once every 10 s, and the next
// line of that reason says how many were left out.
class RootHelperServer::RefusalLog {
  public:
    RefusalLog(TesselLog log, std::shared_ptr<ControlClock> clock)
        : log_(std::move(log)), clock_(clock ? std::move(clock) : SystemControlClock::shared()) {}

    void refused(const std::string& reason, LogFields fields) EXCLUDES(mutex_) {
        const double now = clock_->now();
        std::int64_t left = 0;
        {
            const MutexLock lock(mutex_);
            Seen& seen = seen_[reason];
            if (seen.last && now - *seen.last < kRefusalLogInterval) {
                ++seen.left;
                return;
            }
            seen.last = now;
            left = std::exchange(seen.left, 0);
        }
        if (left > 0) {
            fields.emplace("suppressed", std::to_string(left));
        }
        log_.error("helper.refused", fields);
    }

    const TesselLog& log() const noexcept { return log_; }

  private:
    struct Seen {
        std::optional<double> last;
        std::int64_t left = 0;
    };
    TesselLog log_;
    std::shared_ptr<ControlClock> clock_;
    Mutex mutex_;
    std::map<std::string, Seen> seen_ GUARDED_BY(mutex_);
};

struct RootHelperServer::Parts {
    HelperPeerPolicy policy;
    std::shared_ptr<const PeerVerifier> verifier;
    std::shared_ptr<RootHelperService> service;
    ConsoleUid consoleUid;
    std::shared_ptr<RefusalLog> refusals;
    PeerProgram peerProgram;
    std::shared_ptr<ControlClock> clock;
    std::shared_ptr<PeerCheckQueue> checks;

    // The console-user rule on the uid alone, before anything else is read
    // of the peer.
    std::optional<PeerRefusal> gate(std::uint32_t uid) const;
    void serve(HelperSocketCore::Connection& connection) const;

    // The peer's identity, asked on `checks` within their time-out.
    struct Identified {
        bool inTime = false;
        std::optional<HelperPeerIdentity> identity;
    };
    Identified identify(HelperSocketCore::Connection& connection) const;
};

RootHelperServer::Parts::Identified RootHelperServer::Parts::identify(
    HelperSocketCore::Connection& connection) const {
    struct Answer {
        Mutex mutex;
        CondVar ready;
        bool wanted GUARDED_BY(mutex) = true;
        std::optional<std::optional<HelperPeerIdentity>> identity GUARDED_BY(mutex);
    };
    // A copy of the descriptor: the check may outlive this connection.
    auto copy = std::make_shared<UniqueFd>(::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0));
    if (copy->get() < 0) {
        return {true, std::nullopt};
    }
    const std::string program = peerProgram(connection.fd()).value_or(std::string());
    // Counted from the request, before the check can begin.
    const double deadline = clock->now() + checks->timeout();
    auto answer = std::make_shared<Answer>();
    const auto admission = checks->submit(program, [verifier = verifier, copy, answer] {
        {
            const MutexLock lock(answer->mutex);
            if (!answer->wanted) {
                return;  // its connection stopped waiting before its turn
            }
        }
        std::optional<HelperPeerIdentity> identity = verifier->identify(copy->get());
        const MutexLock lock(answer->mutex);
        answer->identity.emplace(std::move(identity));
        answer->ready.notifyAll();
    });
    if (admission != PeerCheckQueue::Admission::queued) {
        return {};
    }
    const MutexLock lock(answer->mutex);
    while (!answer->identity && clock->now() < deadline && !connection.serverStopped()) {
        answer->ready.waitUntil(answer->mutex, std::chrono::steady_clock::now() + kIdentifyPoll);
    }
    answer->wanted = false;
    if (!answer->identity) {
        return {};
    }
    return {true, std::move(*answer->identity)};
}

RootHelperServer::RootHelperServer(RootHelperServerConfig config, HelperPeerPolicy policy,
                                   std::shared_ptr<const PeerVerifier> verifier,
                                   std::shared_ptr<RootHelperService> service, ConsoleUid consoleUid,
                                   std::shared_ptr<ControlClock> clock, PeerProgram peerProgram) {
    config_ = std::move(config);
    if (!clock) {
        clock = SystemControlClock::shared();
    }
    if (!peerProgram) {
        peerProgram = [](int fd) { return PeerToken::executableName(fd); };
    }
    // At most one waiting check per place.
    auto checks = std::make_shared<PeerCheckQueue>(
        clock, config_.peerCheckTimeout,
        static_cast<std::size_t>(config_.maxConnections < 1 ? 1 : config_.maxConnections), "helper.peer");
    parts_ = std::make_shared<const Parts>(
        Parts{std::move(policy), std::move(verifier), std::move(service), std::move(consoleUid),
              std::make_shared<RefusalLog>(makeModuleLogger("helper-socket"), clock), std::move(peerProgram),
              clock, std::move(checks)});
    HelperSocketLimits limits;
    limits.socketPath = config_.socketPath;
    limits.maxConnections = config_.maxConnections;
    limits.maxConnectionsPerUid = config_.maxConnectionsPerUid;
    limits.lineTimeout = config_.lineTimeout;
    limits.writeTimeout = config_.writeTimeout;
    limits.bucketCapacity = config_.bucketCapacity;
    limits.bucketRefillPerSecond = config_.bucketRefillPerSecond;
    limits.maxLineBytes = HelperCodec::maxRequestBytes;
    limits.oversizedReply =
        replyLine(HelperError(HelperErrorCode::tooLarge,
                              "request exceeds " + std::to_string(HelperCodec::maxRequestBytes) + " bytes"));
    limits.busyReply = replyLine(HelperError(HelperErrorCode::internal, std::string(kBusyMessage)));
    limits.acceptThreadName = "helper.accept";
    limits.connectionThreadName = "helper.conn";
    if (parts_->consoleUid) {
        limits.gate = [parts = parts_](std::uint32_t uid) { return parts->gate(uid); };
    }
    core_ = std::make_shared<HelperSocketCore>(
        std::move(limits),
        [parts = parts_](HelperSocketCore::Connection& connection) { parts->serve(connection); },
        std::move(clock));
}

RootHelperServer::~RootHelperServer() {
    stop();
}

void RootHelperServer::start() {
    core_->start();
    parts_->refusals->log().info("helper.listening", {{"socket", config_.socketPath}});
}

void RootHelperServer::stop() noexcept {
    if (core_->stop()) {
        parts_->refusals->log().info("helper.stopped");
    }
}

std::optional<PeerRefusal> RootHelperServer::Parts::gate(std::uint32_t uid) const {
    const std::optional<std::uint32_t> console = consoleUid();
    if (!console) {
        refusals->refused("no console user", {{"reason", "no console user"}});
        return PeerRefusal{"no console user", {}};
    }
    if (*console != uid) {
        refusals->refused("peer refused",
                          {{"reason", "uid " + std::to_string(uid) + " is not the console user"},
                           {"uid", std::to_string(uid)}});
        return PeerRefusal{"peer refused", replyLine(HelperError(HelperErrorCode::forbidden,
                                                                 std::string(kHelperPeerRefusal)))};
    }
    return std::nullopt;
}

void RootHelperServer::Parts::serve(HelperSocketCore::Connection& connection) const {
    const Identified identified = identify(connection);
    if (!identified.inTime) {
        const std::string seconds = formatDouble(checks->timeout());
        connection.countRefusal("peer check timeout");
        refusals->refused("peer check timeout", {{"reason", "peer check timeout"}, {"seconds", seconds}});
        connection.write(replyLine(
            HelperError(HelperErrorCode::forbidden, "this process could not be identified in " + seconds +
                                                        " s (its program's volume does not answer)")));
        // The identification that has not returned holds a copy of the
        // descriptor: the peer must see the end now.
        ::shutdown(connection.fd(), SHUT_RDWR);
        return;
    }
    const std::optional<HelperPeerIdentity>& identity = identified.identity;
    if (!identity) {
        connection.countRefusal("peer unidentified");
        refusals->refused("peer unidentified", {{"reason", "peer unidentified"}});
        return;
    }
    HelperPeerPolicy admitted = policy;
    if (consoleUid) {
        // Asked again: the console may have changed hands since the gate.
        const std::optional<std::uint32_t> console = consoleUid();
        if (!console) {
            connection.countRefusal("no console user");
            refusals->refused("no console user", {{"reason", "no console user"}});
            return;
        }
        admitted.expectedUid = *console;
    }
    const auto [role, reason] = admitted.role(*identity);
    if (!role) {
        connection.countRefusal("peer refused");
        refusals->refused("peer refused", {{"reason", reason}, {"uid", std::to_string(identity->uid)}});
        connection.write(replyLine(HelperError(HelperErrorCode::forbidden, std::string(kHelperPeerRefusal))));
        return;
    }
    if (!connection.takeToken()) {
        connection.countRefusal("rate limited");
        connection.write(replyLine(HelperError(HelperErrorCode::forbidden, "too many requests; slow down")));
        return;
    }
    const std::optional<std::string> line = connection.readLine();
    if (!line) {
        connection.countRefusal("no request line");
        return;
    }
    const HelperParseResult parsed = HelperCodec::parse(*line);
    if (!parsed.ok()) {
        connection.countRefusal("malformed");
        refusals->log().error("helper.refused", {{"reason", "malformed"},
                                                 {"code", std::string(rawValue(parsed.error().code))}});
        connection.write(replyLine(parsed.error()));
        return;
    }
    const HelperResponse response = service->handle(parsed.request(), *role, identity->auditToken,
                                                    [&connection] { return connection.peerConnected(); });
    connection.countServed();
    connection.write(HelperCodec::encode(response));
}

}  // namespace marnow
