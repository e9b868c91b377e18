// The plan of root bundle provisioning: the one shell command that makes the
// app bundle in the applications folder root's alone, creates the machine-wide
// support folder root-owned and, when the owner has a ledger key, writes the
// owner's pin of that key's fingerprint. The app runs it with administrator
// privileges (MarnowPlatform/helper/RootBundleProvisioner.hpp);
// scripts/install-local.sh --root-owned runs the same steps as root.
//
// buildShellCommand checks, the first failure winning: the bundle, with "."
// and ".." removed, is exactly <prefix>/Applications/<display name>.app
// (invalidBundle "Move <name>.app to /Applications before enabling root
// jobs."); it exists and is not a symbolic link (invalidBundle "<path> must be
// a real application bundle in /Applications."); the support folder name is
// not empty and has no slash, single quote or line feed (invalidBundle
// "Support directory name is invalid."); a pin, when given, is 64 lower-case
// hexadecimal characters (invalidPin "Ledger key fingerprint must be 64
// lowercase hex characters."). The commands, joined by " && " so that the
// first failure stops the rest (R = <prefix>/Library/Application Support/
// <support folder>, P = R/pins, F = P/ledger-key-<owner uid>.sha256, the
// owner's own pin):
//   /bin/chown -R root:root <bundle>        /bin/mkdir -p <P>
//   /bin/chmod -R go-w <bundle>             /bin/chown root:root <P>
//   /bin/mkdir -p <R>                       /bin/chmod 0755 <P>
//   /bin/chown root:root <R>                printf '%s\n' <pin> > <F>
//   /bin/chmod 0755 <R>                     /bin/chown root:root <F>
//                                           /bin/chmod 0644 <F>
// (the right column only with a pin). Every path and the pin enter in the
// shell's single-quote form, so no input can change what a command does.
//
// The root prefix is empty in production; tests provision a scratch tree.
//
// Pure functions over the two file-system probes passed in; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace marnow {

struct RootProvisionError {
    enum class Kind { invalidBundle, invalidPin, failed, cancelled };
    Kind kind = Kind::failed;
    std::string text;

    static RootProvisionError invalidBundle(std::string t) { return {Kind::invalidBundle, std::move(t)}; }
    static RootProvisionError invalidPin(std::string t) { return {Kind::invalidPin, std::move(t)}; }
    static RootProvisionError failed(std::string t) { return {Kind::failed, std::move(t)}; }
    static RootProvisionError cancelled() { return {Kind::cancelled, {}}; }

    // The text, or "Administrator authorization was cancelled."
    std::string message() const;

    friend bool operator==(const RootProvisionError&, const RootProvisionError&) = default;
};

namespace RootHelperProvisioningPlan {

using PathProbe = std::function<bool(const std::string& path)>;

// rootPrefix + "/Applications/" + displayName + ".app"
std::string expectedBundlePath(std::string_view displayName, std::string_view rootPrefix = {});

bool isValidPinHex(std::string_view text) noexcept;

// `text` in the shell's single-quote form: 'it'\''s'.
std::string quoted(std::string_view text);

// The path with empty and "." components dropped and each ".." taking the
// component before it away; always absolute for an absolute path.
std::string standardized(std::string_view path);

std::variant<std::string, RootProvisionError> buildShellCommand(
    std::string_view bundlePath, std::string_view displayName, std::string_view supportDirName,
    const std::optional<std::string>& pinHex, std::uint32_t ownerUid, const PathProbe& fileExists,
    const PathProbe& isSymlink, std::string_view rootPrefix = {});

}  // namespace RootHelperProvisioningPlan
}  // namespace marnow
