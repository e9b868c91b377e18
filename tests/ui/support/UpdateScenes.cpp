#include "tests/ui/support/UpdateScenes.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "core/crypto/Base64.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SigningKey.hpp"

namespace marnow::ui::test {

namespace {

// "1.4.2" → "1.5.0".
std::string nextMinor(const std::string& version) {
    const auto parts = SoftwareUpdate::parseVersion(version);
    if (!parts || parts->empty()) {
        throw std::runtime_error("not a version: " + version);
    }
    const unsigned long major = (*parts)[0];
    const unsigned long minor = parts->size() > 1 ? (*parts)[1] : 0;
    return std::to_string(major) + "." + std::to_string(minor + 1) + ".0";
}

}  // namespace

std::unique_ptr<AppUpdater> makeUpdateScene(const std::string& scene, const std::string& root,
                                            const std::string& version) {
    if (scene != "available" && scene != "current" && scene != "tampered") {
        return nullptr;
    }
    const SigningKey key;
    const std::string offered = scene == "current" ? version : nextMinor(version);
    const std::string archivePath = root + "/downloads/Marnow-" + offered + ".tar.gz";
    ::mkdir((root + "/downloads").c_str(), 0700);
    std::string archive = "Marnow " + offered + " archive: programs, bundle and scripts/install-local.sh\n";
    const std::string signature = key.sign(archive);
    if (scene == "tampered") {
        archive[7] ^= 0x01;
    }
    marnow::test::writeFile(archivePath, archive, 0644);
    const std::string feedPath = root + "/downloads/feed.json";
    marnow::test::writeFile(feedPath,
                            R"({"schema":1,"items":[{"version":")" + offered + R"(","url":"file://)" +
                                archivePath + R"(","size":)" + std::to_string(archive.size()) +
                                R"(,"ed25519":")" + base64::encode(signature) + R"("}]})",
                            0644);

    const std::string bundle = root + "/Marnow.app";
    ::mkdir(bundle.c_str(), 0755);
    ::mkdir((bundle + "/Contents").c_str(), 0755);
    marnow::test::writeFile(bundle + "/Contents/Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>CFBundleIdentifier</key><string>com.tandry.quillon</string>"
                            "<key>CFBundleShortVersionString</key><string>" +
                                version +
                                "</string>"
                                "<key>MRNUpdateFeed</key><string>file://" +
                                feedPath +
                                "</string>"
                                "<key>MRNUpdatePublicKey</key><string>" +
                                base64::encode(key.publicKey()) + "</string></dict></plist>\n",
                            0644);
    std::optional<UpdateSettings> settings = SoftwareUpdate::fromBundle(bundle);
    if (!settings) {
        throw std::runtime_error("the scene's bundle names no update feed");
    }
    settings->cacheDir = root + "/cache/updates";
    return std::make_unique<AppUpdater>(std::move(settings));
}

}  // namespace marnow::ui::test
