#include "MarnowPlatform/helper/RootHelperServer.hpp"

#include <map>
#include <optional>
#include <utility>

#include "core/helper/HelperCodec.hpp"

namespace marnow {

namespace {

std::string replyLine(const HelperError& error) {
    return HelperCodec::encode(HelperResponse::failure(std::nullopt, error));
}

constexpr double kRefusalLogInterval = 10;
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

    // The console-user rule on the uid alone, before anything else is read
    // of the peer.
    std::optional<PeerRefusal> gate(std::uint32_t uid) const;
    void serve(HelperSocketCore::Connection& connection) const;
};

RootHelperServer::RootHelperServer(RootHelperServerConfig config, HelperPeerPolicy policy,
                                   std::shared_ptr<const PeerVerifier> verifier,
                                   std::shared_ptr<RootHelperService> service, ConsoleUid consoleUid,
                                   std::shared_ptr<ControlClock> clock)
    : config_(std::move(config)),
      parts_(std::make_shared<const Parts>(
          Parts{std::move(policy), std::move(verifier), std::move(service), std::move(consoleUid),
                std::make_shared<RefusalLog>(makeModuleLogger("helper-socket"), clock)})) {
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
    const std::optional<HelperPeerIdentity> identity = verifier->identify(connection.fd());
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
