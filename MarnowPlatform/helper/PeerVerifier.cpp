#include "MarnowPlatform/helper/PeerVerifier.hpp"

#include <unistd.h>

#include <cstdlib>

#include "MarnowPlatform/linux/InstalledCode.hpp"
#include "MarnowPlatform/linux/PeerCredentials.hpp"
#include "MarnowPlatform/linux/PeerToken.hpp"
#include "core/Product.hpp"
#include "core/text/ASCIICase.hpp"

namespace marnow {
namespace {

std::uint32_t checkerUid() {
    return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace

std::optional<std::string> SystemPeerCodeOps::runningExecutable(const std::string& token) const {
    const auto parsed = PeerToken::fromBytes(token);
    if (!parsed) {
        return std::nullopt;
    }
    return PeerToken::executablePath(*parsed, stat_);
}

std::optional<std::string> SystemPeerCodeOps::auditToken(int fd) const {
    const auto token = PeerToken::read(fd, stat_);
    if (!token) {
        return std::nullopt;
    }
    return token->bytes();
}

std::optional<std::uint32_t> SystemPeerCodeOps::peerUid(int fd) const {
    const auto credential = readPeerCredential(fd);
    if (!credential) {
        return std::nullopt;
    }
    return credential->uid;
}

bool SystemPeerCodeOps::satisfies(const std::string& token, const std::string& requirement) const {
    const auto path = runningExecutable(token);
    return path && InstalledCode::satisfies(*path, requirement, checkerUid());
}

std::optional<std::string> SystemPeerCodeOps::teamIdentifier(const std::string& token) const {
    const auto path = runningExecutable(token);
    if (!path || !InstalledCode::carriedIdentifier(*path, checkerUid())) {
        return std::nullopt;
    }
    return std::string(Product::teamId);
}

std::optional<std::string> SystemPeerCodeOps::executablePath(const std::string& token) const {
    return runningExecutable(token);
}

std::optional<HelperPeerIdentity> SecurityPeerVerifier::identify(int fd) const {
    const auto token = ops_->auditToken(fd);
    if (!token) {
        return std::nullopt;
    }
    const auto uid = ops_->peerUid(fd);
    if (!uid) {
        return std::nullopt;
    }
    HelperPeerIdentity identity;
    for (const auto& identifier : policy_.candidateIdentifiers()) {
        if (ops_->satisfies(*token, policy_.requirement(identifier))) {
            identity.satisfiesTeamRequirement = true;
            identity.signingIdentifier = identifier;
            identity.teamIdentifier = ops_->teamIdentifier(*token);
            identity.executablePath = ops_->executablePath(*token);
            break;
        }
    }
    const auto again = ops_->auditToken(fd);
    if (!again || *again != *token) {
        return std::nullopt;
    }
    identity.uid = *uid;
    identity.auditToken = *token;
    return identity;
}

HelperPeerPolicy SecurityPeerVerifier::appCheckPolicy(const std::string& bundlePath) {
    std::string folder = bundlePath;
    if (folder.empty() || folder.back() != '/') {
        folder += "/";
    }
    folder += "Contents/MacOS";
    if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
        folder = resolved;
        std::free(resolved);
    }
    const std::string base = asciiLowercase(Product::displayName);
    HelperPeerPolicy policy;
    policy.teamId = std::string(Product::teamId);
    policy.bundleId = std::string(Product::bundleId);
    policy.macOSDirectory = folder;
    policy.appExecutableName = std::string(Product::displayName);
    policy.agentExecutableName = base + "d";
    policy.ctlExecutableName = base + "ctl";
    return policy;
}

std::function<bool(int)> SecurityPeerVerifier::signedAppPeerCheck(
    const std::optional<std::string>& bundlePath, PeerToken::FileStat stat) {
    if (!bundlePath) {
        return [](int) { return false; };
    }
    auto verifier = std::make_shared<const SecurityPeerVerifier>(
        appCheckPolicy(*bundlePath), std::make_shared<const SystemPeerCodeOps>(std::move(stat)));
    return [verifier](int fd) {
        const auto identity = verifier->identify(fd);
        return identity && verifier->policy().role(*identity).first == HelperRole::app;
    };
}

}  // namespace marnow
