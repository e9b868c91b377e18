#include "MarnowPlatform/helper/RootHelperServer.hpp"

#include "core/helper/HelperCodec.hpp"

namespace marnow {

struct RootHelperServer::Parts {
    HelperPeerPolicy policy;
    std::shared_ptr<const PeerVerifier> verifier;
    std::shared_ptr<RootHelperService> service;
    ConsoleUid consoleUid;
    TesselLog log = makeModuleLogger("helper-socket");

    void serve(HelperSocketCore::Connection& connection) const;
};

namespace {

std::string replyLine(const HelperError& error) {
    return HelperCodec::encode(HelperResponse::failure(std::nullopt, error));
}

}  // namespace

RootHelperServer::RootHelperServer(RootHelperServerConfig config, HelperPeerPolicy policy,
                                   std::shared_ptr<const PeerVerifier> verifier,
                                   std::shared_ptr<RootHelperService> service, ConsoleUid consoleUid,
                                   std::shared_ptr<ControlClock> clock)
    : config_(std::move(config)),
      parts_(std::make_shared<const Parts>(
          Parts{std::move(policy), std::move(verifier), std::move(service), std::move(consoleUid)})) {
    HelperSocketLimits limits;
    limits.socketPath = config_.socketPath;
    limits.maxConnections = config_.maxConnections;
    limits.lineTimeout = config_.lineTimeout;
    limits.writeTimeout = config_.writeTimeout;
    limits.bucketCapacity = config_.bucketCapacity;
    limits.bucketRefillPerSecond = config_.bucketRefillPerSecond;
    limits.maxLineBytes = HelperCodec::maxRequestBytes;
    limits.oversizedReply =
        replyLine(HelperError(HelperErrorCode::tooLarge,
                              "request exceeds " + std::to_string(HelperCodec::maxRequestBytes) + " bytes"));
    limits.acceptThreadName = "helper.accept";
    limits.connectionThreadName = "helper.conn";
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
    parts_->log.info("helper.listening", {{"socket", config_.socketPath}});
}

void RootHelperServer::stop() noexcept {
    if (core_->stop()) {
        parts_->log.info("helper.stopped");
    }
}

void RootHelperServer::Parts::serve(HelperSocketCore::Connection& connection) const {
    const std::optional<HelperPeerIdentity> identity = verifier->identify(connection.fd());
    if (!identity) {
        connection.countRefusal("peer unidentified");
        log.error("helper.refused", {{"reason", "peer unidentified"}});
        return;
    }
    HelperPeerPolicy admitted = policy;
    if (consoleUid) {
        const std::optional<std::uint32_t> console = consoleUid();
        if (!console) {
            connection.countRefusal("no console user");
            log.error("helper.refused", {{"reason", "no console user"}});
            return;
        }
        admitted.expectedUid = *console;
    }
    const auto [role, reason] = admitted.role(*identity);
    if (!role) {
        connection.countRefusal("peer refused");
        log.error("helper.refused", {{"reason", reason}, {"uid", std::to_string(identity->uid)}});
        connection.write(
            replyLine(HelperError(HelperErrorCode::forbidden, "this process may not use the helper")));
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
        log.error("helper.refused",
                  {{"reason", "malformed"}, {"code", std::string(rawValue(parsed.error().code))}});
        connection.write(replyLine(parsed.error()));
        return;
    }
    const HelperResponse response = service->handle(parsed.request(), *role, identity->auditToken);
    connection.countServed();
    connection.write(HelperCodec::encode(response));
}

}  // namespace marnow
