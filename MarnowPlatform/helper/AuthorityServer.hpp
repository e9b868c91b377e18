// AuthorityServer: the privileged helper's second socket,
// <helper socket folder>/com.tandry.quillon.helper.authority.sock, where the
// local authority (MarnowPlatform/linux/LocalAuthority.hpp) trades an
// administrator's name and password for an authorization's external form
// (core/helper/AuthorityProtocol.hpp has the lines).
//
// It has the helper socket's limits (HelperSocketCore.hpp: mode 0666, 8
// connections, a token bucket per uid, 5 s to send the line, after which a
// silent connection is dropped) with lines of at most 4,096 bytes, and at
// most 2 connections of one uid at a time, so that any local user, silent
// or busy, leaves places for the console user's approvals. The peer's uid
// comes from the kernel before a place is taken (else closed, "peer
// unidentified"). Each connection: a token (else rateLimited "too many
// requests; slow down"); one line; its request. An authorize is decided by
// the authority with the peer's uid as the requester (one attempt of a
// requester at a time, LocalAuthority.hpp); a release erases the form and
// succeeds whether or not it was still there. Every buffer that held the
// line, and the request itself, is wiped after use; a password is never
// logged. Log category "helper-authority": authority.granted (user, uid),
// authority.refused (user, uid).
//
// start() throws RootHelperServerError; stop() is idempotent. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "MarnowPlatform/control/ControlClock.hpp"
#include "MarnowPlatform/helper/HelperSocketCore.hpp"
#include "MarnowPlatform/linux/LocalAuthority.hpp"

namespace marnow {

class AuthorityServer {
  public:
    static constexpr std::size_t maxLineBytes = 4096;
    static constexpr int maxConnectionsPerUid = 2;

    AuthorityServer(std::string socketPath, std::shared_ptr<LocalAuthority> authority,
                    std::shared_ptr<ControlClock> clock = {});
    ~AuthorityServer();
    AuthorityServer(const AuthorityServer&) = delete;
    AuthorityServer& operator=(const AuthorityServer&) = delete;

    void start();
    void stop() noexcept;

    std::map<std::string, std::int64_t, std::less<>> refusals() const { return core_->refusals(); }
    std::int64_t served() const { return core_->served(); }

  private:
    std::shared_ptr<HelperSocketCore> core_;
};

}  // namespace marnow
