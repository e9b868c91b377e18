// SoftwareUpdate: the app's own update check. It reads the update feed and
// the Ed25519 public key from the bundle's Info.plist (MRNUpdateFeed, a
// file:// or https:// address, and MRNUpdatePublicKey, the base64 of the raw
// 32-byte key). Without both, as texts that are not blank, there is no
// updater.
//
// The feed is JSON:
//   {"schema":1,"items":[{"version":"1.3.0","url":"…","size":N,
//                         "ed25519":"<base64 signature of the archive>"}]}
// check() picks the highest dotted-numeric version above the running one,
// downloads its archive (at most `size` bytes, at most 256 MiB), writes it
// to a new hidden file in the cache folder, verifies the bytes written
// there and only then renames the file into place (an archive that fails
// is deleted, and an earlier verified archive of the same name stays), and
// gives one line for the owner:
//   "Marnow <v> is up to date."
//   "Marnow <v> is available: <archive> (signature verified). Install it
//    with its scripts/install-local.sh."
//   "The update archive failed its signature check and was deleted."
//   "Could not check for updates: <why>"
// Nothing is installed and nothing is run: the archive is only kept.
//
// check() blocks (network, files): run it on a detached task. Stateless;
// safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnow::ui {

struct UpdateSettings {
    std::string feed;       // trimmed
    std::string publicKey;  // trimmed base64
    std::string currentVersion;
    std::string cacheDir;             // where archives are kept
    std::string trustedCertificates;  // PEM file for https (empty: the system's)
};

struct SoftwareUpdate {
    SoftwareUpdate() = delete;

    static constexpr std::size_t maxArchiveBytes = std::size_t{256} << 20;
    static constexpr std::size_t maxFeedBytes = std::size_t{1} << 20;
    static constexpr double networkTimeout = 60.0;

    // The settings of the bundle at `bundle` (its Contents/Info.plist):
    // nothing when the feed or the key is absent, not a text or blank. The
    // version is CFBundleShortVersionString ("0" when absent); the cache
    // folder $XDG_CACHE_HOME (or ~/.cache) + "/com.tandry.quillon/updates".
    static std::optional<UpdateSettings> fromBundle(const std::string& bundle);

    // "1.10.2" → {1, 10, 2}; nothing for anything but digits between dots.
    static std::optional<std::vector<unsigned long>> parseVersion(std::string_view text);
    // <0, 0, >0; missing trailing parts count as 0.
    static int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b);

    // True when `signature` is a valid Ed25519 signature of `data` by the raw
    // 32-byte `publicKey`.
    static bool verify(std::string_view publicKey, std::string_view signature, std::string_view data);

    static std::string check(const UpdateSettings& settings);
};

}  // namespace marnow::ui
