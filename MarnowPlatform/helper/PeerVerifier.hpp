// Peer verification: which program of this system is at the other end of a
// Unix-domain socket. The privileged helper uses it on every connection,
// and the daemon's control server to recognise the desktop app among its
// same-user peers. This file only gathers the facts; what role they earn is
// the peer policy's (core/helper/HelperPeerPolicy.hpp).
//
// SecurityPeerVerifier::identify(fd):
//   1. the peer's token (ops.auditToken) and uid (ops.peerUid); either
//      missing: no identity;
//   2. for each of the policy's candidate identifiers in order, whether the
//      peer's code satisfies the requirement built for it; at the first that
//      is satisfied, its team and executable path are read;
//   3. the token once more: absent or different, no identity (the pid was
//      reused or the process executed another file meanwhile);
//   4. the identity, with satisfiesTeamRequirement false when no identifier
//      was satisfied (the policy then refuses it with its own reason).
//
// SystemPeerCodeOps, the live operations: the token is PeerToken's 32 bytes
// (MarnowPlatform/linux/PeerToken.hpp), the uid SO_PEERCRED's, and a
// requirement is satisfied when the peer still runs the file its token
// names, that file is still at its path, and it carries the requirement's
// identifier by installation (MarnowPlatform/linux/InstalledCode.hpp),
// judged for this process's effective uid. The team is the product's when
// the executable carries any identifier of this system; the path is the
// resolved path of the running executable. Every stat of the executable goes
// through the FileStat given (PeerToken.hpp), the system's by default.
//
// signedAppPeerCheck(bundle) is the daemon's test for the app: true exactly
// when the peer's role under a policy for that bundle's Contents/MacOS folder
// is `app`; always false without a bundle.
//
// All of these read the peer's program, so each may wait as long as the
// volume it lies on: a socket server runs them off its own thread, within a
// time-out (PeerCheckQueue.hpp).
//
// Nothing here throws or logs: every failure is a fact not established.
// Stateless values; any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MarnowPlatform/linux/PeerToken.hpp"
#include "core/helper/HelperPeerPolicy.hpp"

namespace marnow {

class PeerVerifier {
  public:
    virtual ~PeerVerifier() = default;
    virtual std::optional<HelperPeerIdentity> identify(int fd) const = 0;
};

class PeerCodeOps {
  public:
    virtual ~PeerCodeOps() = default;
    // The peer's 32-byte token.
    virtual std::optional<std::string> auditToken(int fd) const = 0;
    // The peer's effective uid.
    virtual std::optional<std::uint32_t> peerUid(int fd) const = 0;
    virtual bool satisfies(const std::string& token, const std::string& requirement) const = 0;
    virtual std::optional<std::string> teamIdentifier(const std::string& token) const = 0;
    virtual std::optional<std::string> executablePath(const std::string& token) const = 0;
};

class SystemPeerCodeOps final : public PeerCodeOps {
  public:
    explicit SystemPeerCodeOps(PeerToken::FileStat stat = PeerToken::systemStat) : stat_(std::move(stat)) {}

    std::optional<std::string> auditToken(int fd) const override;
    std::optional<std::uint32_t> peerUid(int fd) const override;
    bool satisfies(const std::string& token, const std::string& requirement) const override;
    std::optional<std::string> teamIdentifier(const std::string& token) const override;
    std::optional<std::string> executablePath(const std::string& token) const override;

  private:
    std::optional<std::string> runningExecutable(const std::string& token) const;

    PeerToken::FileStat stat_;
};

class SecurityPeerVerifier final : public PeerVerifier {
  public:
    SecurityPeerVerifier(HelperPeerPolicy policy, std::shared_ptr<const PeerCodeOps> ops)
        : policy_(std::move(policy)), ops_(std::move(ops)) {}

    const HelperPeerPolicy& policy() const noexcept { return policy_; }

    std::optional<HelperPeerIdentity> identify(int fd) const override;

    // A predicate on a connected socket: true when the peer is the app of
    // the bundle at `bundlePath` (the folder that ends in ".app").
    static std::function<bool(int)> signedAppPeerCheck(const std::optional<std::string>& bundlePath,
                                                       PeerToken::FileStat stat = PeerToken::systemStat);

    // The policy the app check uses for a bundle: its Contents/MacOS folder
    // with links resolved (as given when that fails), no further folders,
    // the product's names, no expected uid.
    static HelperPeerPolicy appCheckPolicy(const std::string& bundlePath);

  private:
    HelperPeerPolicy policy_;
    std::shared_ptr<const PeerCodeOps> ops_;
};

}  // namespace marnow
