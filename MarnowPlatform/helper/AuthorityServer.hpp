// AuthorityServer: the privileged helper's second socket,
// <helper socket folder>/com.tandry.quillon.helper.authority.sock, where the
// local authority (MarnowPlatform/linux/LocalAuthority.hpp) trades an
// administrator's name and password for an authorization's external form
// (core/helper/AuthorityProtocol.hpp has the lines).
//
// It has the helper socket's limits (HelperSocketCore.hpp: mode 0666, a
// token bucket per uid, 5 s to send the line, after which a silent
// connection is dropped) with lines of at most 4,096 bytes. A connection
// takes a place only once its request line is complete, so silent
// connections, however many of one user, never keep that user's requests
// out; at most 8 requests are served at once, 2 of one uid. A request that
// finds no place waits its turn for at most 10 s, then hears {"code":"busy",
// "message":"the authority is busy; try again"}. The peer's uid comes from
// the kernel before anything is read (else closed, "peer unidentified").
// With a console-user source (the helper as root), only the user at the
// console is served, since the helper takes approvals only from that user's
// app: any other uid is answered {"code":"forbidden"} ("peer refused"), and
// with nobody at the console every peer is ("no console user"); either is
// closed at once on the accept thread, so other users never hold a
// connection open. Each request: a token (else rateLimited "too many
// requests; slow down"); its line; the request. An authorize is decided by
// the authority with the peer's uid as the requester (LocalAuthority.hpp:
// one attempt at a time per requester and per account, each refusal costing
// both a wait); a release erases the form and succeeds whether or not it
// was still there. Every buffer that held the line, and the request itself,
// is wiped after use, also when the authority throws; a password is never
// logged. Log category "helper-authority": authority.granted (user, uid),
// authority.refused (user, uid, reason: LocalAuthority::word of the check
// that refused, which only this log names; the requester hears the same
// denied answer whatever the reason).
//
// start() throws RootHelperServerError; stop() is idempotent. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MarnowPlatform/control/ControlClock.hpp"
#include "MarnowPlatform/helper/HelperSocketCore.hpp"
#include "MarnowPlatform/linux/LocalAuthority.hpp"

namespace marnow {

class AuthorityServer {
  public:
    static constexpr std::size_t maxLineBytes = 4096;
    static constexpr int maxConnectionsPerUid = 2;
    // How long a complete request waits for a place before it hears busy.
    static constexpr double placeWaitSeconds = 10;

    // The user at the console, or nothing.
    using ConsoleUid = std::function<std::optional<std::uint32_t>()>;

    // An empty `consoleUid` serves every uid (a trial run as a user).
    AuthorityServer(std::string socketPath, std::shared_ptr<LocalAuthority> authority,
                    ConsoleUid consoleUid = {}, std::shared_ptr<ControlClock> clock = {});
    ~AuthorityServer();
    AuthorityServer(const AuthorityServer&) = delete;
    AuthorityServer& operator=(const AuthorityServer&) = delete;

    void start();
    void stop() noexcept;

    std::map<std::string, std::int64_t, std::less<>> refusals() const { return core_->refusals(); }
    std::int64_t served() const { return core_->served(); }
    // Requests being served now, and connections open without a place.
    int connections() const { return core_->connections(); }
    int openConnections() const { return core_->openConnections(); }

  private:
    std::shared_ptr<HelperSocketCore> core_;
};

}  // namespace marnow
