#include "tests/ui/support/UpdateScenes.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <stdexcept>

#include "core/crypto/Base64.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::ui::test {

namespace {

// A fresh Ed25519 key: its raw public half and signatures made with it.
class SigningKey {
  public:
    SigningKey() {
        const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &made) != 1) {
            throw std::runtime_error("cannot make an Ed25519 key");
        }
        key_.reset(made);
    }
    std::string publicKey() const {
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
        return raw;
    }
    std::string sign(std::string_view data) const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                              &EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
            throw std::runtime_error("cannot sign with the Ed25519 key");
        }
        return signature;
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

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
