// Who may talk to the privileged helper, and in which role: pure rules over
// what is known of one connected peer. Gathering those facts (the peer's
// credentials and code identity) and refusing a peer are the helper
// server's; this file only decides.
//
// requirement(identifier) is the code-signing requirement text a peer's
// running code must satisfy for one identifier of this system; role(identity)
// turns the facts about a peer into its role or a refusal with a reason;
// allowedRoles (HelperMessages.hpp) says which roles may send each verb.
//
// Plain values; pure functions; thread-safe as any value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/helper/HelperMessages.hpp"

namespace marnow {

struct HelperPeerIdentity {
    // The peer's running code satisfied the requirement text for one of the
    // policy's candidate identifiers.
    bool satisfiesTeamRequirement = false;
    std::optional<std::string> signingIdentifier;  // the identifier it satisfied
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> executablePath;  // the peer's main executable
    std::uint32_t uid = 0;                      // the peer's effective user id
    std::optional<std::string> auditToken;      // 32 bytes

    friend bool operator==(const HelperPeerIdentity&, const HelperPeerIdentity&) = default;
};

struct HelperPeerPolicy {
    std::string teamId;
    std::string bundleId;
    // The folder the peers' executables must lie in (an app bundle's
    // Contents/MacOS), then further folders accepted the same way.
    std::string macOSDirectory;
    std::string appExecutableName;
    std::string agentExecutableName;
    std::string ctlExecutableName;
    std::optional<std::uint32_t> expectedUid;  // when set, the only uid a peer may have
    std::vector<std::string> allowedMacOSDirectories;

    // bundleId + ".exec": the exec shim's signing identifier.
    std::string shimIdentifier() const { return bundleId + ".exec"; }
    // [bundleId, bundleId + ".ctl"]: the identifiers a peer may be signed with.
    std::vector<std::string> candidateIdentifiers() const { return {bundleId, bundleId + ".ctl"}; }

    // The requirement text for `identifier` and the policy's team. The
    // identifier is inserted as it is: callers pass fixed identifiers only.
    std::string requirement(const std::string& identifier) const;

    // The peer's role and the role's raw value, or no role and why.
    std::pair<std::optional<HelperRole>, std::string> role(const HelperPeerIdentity& identity) const;

    friend bool operator==(const HelperPeerPolicy&, const HelperPeerPolicy&) = default;
};

}  // namespace marnow
