#include "MarnowPlatform/helper/AuthorityServer.hpp"

#include <optional>
#include <variant>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/helper/AuthorityProtocol.hpp"

namespace marnow {
namespace {

constexpr std::string_view kForbiddenCode = "forbidden";

// Runs `wipe` whatever way the scope is left.
template <typename Wipe>
struct OnExit {
    Wipe wipe;
    ~OnExit() { wipe(); }
};
template <typename Wipe>
OnExit(Wipe) -> OnExit<Wipe>;

void serveOne(LocalAuthority& authority, const TesselLog& log, HelperSocketCore::Connection& connection) {
    if (!connection.takeToken()) {
        connection.countRefusal("rate limited");
        connection.write(AuthorityProtocol::encodeRefusal(AuthorityProtocol::rateLimitedCode,
                                                          "too many requests; slow down"));
        return;
    }
    const std::uint32_t requester = connection.peerUid();
    std::optional<std::string> line = connection.readLine();
    const OnExit wipeLine{[&line] {
        if (line) {
            AuthorityProtocol::wipe(*line);
        }
    }};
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
    // Also when the authority throws: the password goes before the request.
    const OnExit wipeRequest{[&request] { request.wipe(); }};
    if (request.op == AuthorityRequest::Op::release) {
        (void)authority.release(request.auth);
        connection.countServed();
        connection.write(AuthorityProtocol::encodeReleased());
        return;
    }
    LocalAuthority::Refusal refusal = LocalAuthority::Refusal::badRequest;
    const std::optional<LocalAuthority::Granted> granted =
        authority.authorize(request.right, request.user, request.password, requester, &refusal);
    LogFields fields{{"user", request.user}, {"uid", std::to_string(requester)}};
    request.wipe();
    connection.countServed();
    if (!granted) {
        // The reason stays in this log: the requester hears one refusal
        // whichever check failed.
        fields.emplace("reason", LocalAuthority::word(refusal));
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

// Only the user at the console is served; anyone else hears why and is
// closed before taking a place.
std::optional<PeerRefusal> consoleGate(const AuthorityServer::ConsoleUid& consoleUid, std::uint32_t uid) {
    const std::optional<std::uint32_t> console = consoleUid();
    if (!console) {
        return PeerRefusal{"no console user",
                           AuthorityProtocol::encodeRefusal(kForbiddenCode, "nobody is at the console")};
    }
    if (*console != uid) {
        return PeerRefusal{"peer refused",
                           AuthorityProtocol::encodeRefusal(
                               kForbiddenCode, "only the user at the console may ask for an authorization")};
    }
    return std::nullopt;
}

}  // namespace

AuthorityServer::AuthorityServer(std::string socketPath, std::shared_ptr<LocalAuthority> authority,
                                 ConsoleUid consoleUid, std::shared_ptr<ControlClock> clock) {
    HelperSocketLimits limits;
    limits.socketPath = std::move(socketPath);
    limits.maxLineBytes = maxLineBytes;
    limits.maxConnectionsPerUid = maxConnectionsPerUid;
    limits.placeWait = placeWaitSeconds;
    limits.busyReply =
        AuthorityProtocol::encodeRefusal(AuthorityProtocol::busyCode, AuthorityProtocol::busyMessage);
    limits.oversizedReply = AuthorityProtocol::encodeRefusal(
        AuthorityProtocol::tooLargeCode, "request exceeds " + std::to_string(maxLineBytes) + " bytes");
    limits.acceptThreadName = "authority.acc";
    limits.connectionThreadName = "authority.conn";
    if (consoleUid) {
        limits.gate = [consoleUid = std::move(consoleUid)](std::uint32_t uid) {
            return consoleGate(consoleUid, uid);
        };
    }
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
