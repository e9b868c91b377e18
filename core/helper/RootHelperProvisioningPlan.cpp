/*
 * Turns a bundle path, two names, an optional key fingerprint and a user id into the text of one
 * shell command, and runs nothing itself. buildShellCommand first normalises the path with
 * standardized and compares it with expectedBundlePath, and only then asks the caller's probes
 * about the disk. Paths and the fingerprint pass through quoted before they are joined in. A
 * failed check returns an error in place of the command, so a caller never holds part of one.
 */
#include "core/helper/RootHelperProvisioningPlan.hpp"

#include <vector>

namespace marnow {

std::string RootProvisionError::message() const {
    return kind == Kind::cancelled ? std::string("Administrator authorization was cancelled.") : text;
}

namespace RootHelperProvisioningPlan {

std::string expectedBundlePath(std::string_view displayName, std::string_view rootPrefix) {
    return std::string(rootPrefix) + "/Applications/" + std::string(displayName) + ".app";
}

// Upper-case digits fail too, so a given digest has a single accepted spelling.
bool isValidPinHex(std::string_view text) noexcept {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single-quoted shell string cannot contain its own quote, so this closes the
            // string, adds an escaped quote and opens the string again.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string standardized(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound includes path.size() so that the piece after a trailing slash is also visited; it
    // is empty and gets dropped. "/a/./b/../c/" leaves the parts a and c, giving "/a/c".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view piece = path.substr(start, end - start);
        if (piece == "..") {
            // With nothing left to remove, ".." is ignored: "/../a" becomes "/a".
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    const bool absolute = !path.empty() && path.front() == '/';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 || absolute) {
            out += '/';
        }
        out += parts[i];
    }
    if (out.empty() && absolute) {
        out = "/";
    }
    return out;
}

std::variant<std::string, RootProvisionError> buildShellCommand(
    std::string_view bundlePath, std::string_view displayName, std::string_view supportDirName,
    const std::optional<std::string>& pinHex, std::uint32_t ownerUid, const PathProbe& fileExists,
    const PathProbe& isSymlink, std::string_view rootPrefix) {
    const std::string actual = standardized(bundlePath);
    // Only the bundle path is normalised, so rootPrefix must already be in that form; a prefix
    // ending in a slash would never match.
    if (actual != expectedBundlePath(displayName, rootPrefix)) {
        return RootProvisionError::invalidBundle("Move " + std::string(displayName) +
                                                 ".app to /Applications before enabling root jobs.");
    }
    // The link test stands on its own because an existence probe may follow links.
    if (isSymlink(actual) || !fileExists(actual)) {
        return RootProvisionError::invalidBundle(actual +
                                                 " must be a real application bundle in /Applications.");
    }
    // An empty name would aim the chown and chmod below at the shared Application Support folder
    // itself.
    if (supportDirName.empty() || supportDirName.find_first_of("/'\n") != std::string_view::npos) {
        return RootProvisionError::invalidBundle("Support directory name is invalid.");
    }
    const std::string support =
        std::string(rootPrefix) + "/Library/Application Support/" + std::string(supportDirName);
    const std::string pins = support + "/pins";
    const std::string pinFile = pins + "/ledger-key-" + std::to_string(ownerUid) + ".sha256";
    std::vector<std::string> commands{
        "/bin/chown -R root:root " + quoted(actual), "/bin/chmod -R go-w " + quoted(actual),
        "/bin/mkdir -p " + quoted(support),          "/bin/chown root:root " + quoted(support),
        "/bin/chmod 0755 " + quoted(support),
    };
    if (pinHex) {
        if (!isValidPinHex(*pinHex)) {
            return RootProvisionError::invalidPin(
                "Ledger key fingerprint must be 64 lowercase hex characters.");
        }
        // Without a pin these steps are left out, and an existing pin file stays as it is.
        commands.push_back("/bin/mkdir -p " + quoted(pins));
        commands.push_back("/bin/chown root:root " + quoted(pins));
        commands.push_back("/bin/chmod 0755 " + quoted(pins));
        // The redirection replaces earlier contents. The doubled backslash leaves \n for printf to
        // interpret.
        commands.push_back("printf '%s\\n' " + quoted(*pinHex) + " > " + quoted(pinFile));
        commands.push_back("/bin/chown root:root " + quoted(pinFile));
        commands.push_back("/bin/chmod 0644 " + quoted(pinFile));
    }
    std::string command;
    for (const std::string& step : commands) {
        if (!command.empty()) {
            command += " && ";
        }
        command += step;
    }
    return command;
}

}  // namespace RootHelperProvisioningPlan
}  // namespace marnow
