#include "core/helper/HelperPeerPolicy.hpp"

namespace marnow {
namespace {

std::string withoutTrailingSlash(std::string folder) {
    if (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

}  // namespace

std::string HelperPeerPolicy::requirement(const std::string& identifier) const {
    return "identifier \"" + identifier +
           "\" and anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists "
           "and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[subject.OU] = \"" +
           teamId + "\"";
}

std::pair<std::optional<HelperRole>, std::string> HelperPeerPolicy::role(
    const HelperPeerIdentity& identity) const {
    if (!identity.satisfiesTeamRequirement) {
        return {std::nullopt,
                "its program is not an installed one (named as a program of this product, changeable by root "
                "alone, and still the file at its path)"};
    }
    // A program carries this product's identity by how it is installed: the
    // team comes with a second look at the installation, which must agree
    // with the first.
    if (!identity.teamIdentifier) {
        return {std::nullopt,
                "its program no longer counts as an installed one when looked at again (its file or a folder "
                "above it changed while it was checked)"};
    }
    if (*identity.teamIdentifier != teamId) {
        return {std::nullopt, "its program is installed as another product's (" + *identity.teamIdentifier +
                                  "), not this one's (" + teamId + ")"};
    }
    if (expectedUid && *expectedUid != identity.uid) {
        return {std::nullopt, "uid " + std::to_string(identity.uid) + " is not the console user"};
    }
    if (!identity.signingIdentifier || !identity.executablePath) {
        return {std::nullopt, "no identifier or path"};
    }
    const std::string& signer = *identity.signingIdentifier;
    const std::string& path = *identity.executablePath;
    std::vector<std::string> folders{macOSDirectory};
    folders.insert(folders.end(), allowedMacOSDirectories.begin(), allowedMacOSDirectories.end());
    for (const auto& entry : folders) {
        const std::string folder = withoutTrailingSlash(entry);
        std::optional<HelperRole> found;
        if (signer == bundleId) {
            if (folder + "/" + agentExecutableName == path) {
                found = HelperRole::agent;
            } else if (folder + "/" + appExecutableName == path) {
                found = HelperRole::app;
            }
        } else if (signer == bundleId + ".ctl" && folder + "/" + ctlExecutableName == path) {
            found = HelperRole::ctl;
        }
        if (found) {
            return {found, std::string(rawValue(*found))};
        }
    }
    return {std::nullopt, "identifier and path match no role of this bundle"};
}

}  // namespace marnow
