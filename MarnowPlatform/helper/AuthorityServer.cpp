#include "MarnowPlatform/helper/AuthorityServer.hpp"

#include <variant>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/helper/AuthorityProtocol.hpp"

namespace marnow {
namespace {

void serveOne(LocalAuthority& authority, const TesselLog& log, HelperSocketCore::Connection& connection) {
    if (!connection.takeToken()) {
        connection.countRefusal("rate limited");
        connection.write(AuthorityProtocol::encodeRefusal(AuthorityProtocol::rateLimitedCode,
                                                          "too many requests; slow down"));
        return;
    }
    const std::uint32_t requester = connection.peerUid();
    std::optional<std::string> line = connection.readLine();
    if (!line) {
        connection.countRefusal("no request line");
        return;
    }
    std::variant<AuthorityRequest, AuthorityError> parsed = AuthorityProtocol::parse(*line);
    AuthorityProtocol::wipe(*line);
    if (const AuthorityError* error = std::get_if<AuthorityError>(&parsed)) {
        connection.countRefusal("malformed");
        connection.write(AuthorityProtocol::encodeRefusal(error->code, error->message));
        return;
    }
    AuthorityRequest& request = std::get<AuthorityRequest>(parsed);
    if (request.op == AuthorityRequest::Op::release) {
        (void)authority.release(request.auth);
        request.wipe();
        connection.countServed();
        connection.write(AuthorityProtocol::encodeReleased());
        return;
    }
    const std::optional<LocalAuthority::Granted> granted =
        authority.authorize(request.right, request.user, request.password, requester);
    const LogFields fields{{"user", request.user}, {"uid", std::to_string(requester)}};
    request.wipe();
    connection.countServed();
    if (!granted) {
        log.error("authority.refused", fields);
        connection.write(AuthorityProtocol::encodeRefusal(AuthorityProtocol::deniedCode,
                                                          AuthorityProtocol::deniedMessage));
        return;
    }
    log.info("authority.granted", fields);
    std::string answer = AuthorityProtocol::encodeGranted(granted->externalForm, granted->expiresIn);
    connection.write(answer);
    AuthorityProtocol::wipe(answer);
}

}  // namespace

AuthorityServer::AuthorityServer(std::string socketPath, std::shared_ptr<LocalAuthority> authority,
                                 std::shared_ptr<ControlClock> clock) {
    HelperSocketLimits limits;
    limits.socketPath = std::move(socketPath);
    limits.maxLineBytes = maxLineBytes;
    limits.maxConnectionsPerUid = maxConnectionsPerUid;
    limits.oversizedReply = AuthorityProtocol::encodeRefusal(
        AuthorityProtocol::tooLargeCode, "request exceeds " + std::to_string(maxLineBytes) + " bytes");
    limits.acceptThreadName = "authority.acc";
    limits.connectionThreadName = "authority.conn";
    core_ = std::make_shared<HelperSocketCore>(
        std::move(limits),
        [authority = std::move(authority), log = makeModuleLogger("helper-authority")](
            HelperSocketCore::Connection& connection) { serveOne(*authority, log, connection); },
        std::move(clock));
}

AuthorityServer::~AuthorityServer() {
    stop();
}

void AuthorityServer::start() {
    core_->start();
}

void AuthorityServer::stop() noexcept {
    core_->stop();
}

}  // namespace marnow
