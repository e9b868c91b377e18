/*
 * Runs one update check from a bundle's settings to a single result line, with each step guarding
 * the next. Key and running version are decoded before anything is fetched; the feed is then
 * parsed whole, one item is chosen, and its archive is held in memory until the signature decides
 * whether it gets its final name. Helpers signal trouble by throwing, and check turns those
 * exceptions into its returned text, so callers see no error type. Calls share no state but the
 * cache folder, where random temporary names keep concurrent runs apart.
 */
#include "MarnowUI/model/SoftwareUpdate.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/launch/LaunchDirectories.hpp"
#include "MarnowPlatform/net/NetworkReachability.hpp"
#include "core/Product.hpp"
#include "core/crypto/Base64.hpp"
#include "core/json/JSON.hpp"
#include "core/plist/PropertyList.hpp"

namespace marnow::ui {

namespace {

// Strips only the six ASCII white space characters, listed by hand so that the process locale has
// no say. A text of nothing but blanks comes back empty, which fromBundle relies on to treat blank
// values as absent.
std::string trim(std::string_view text) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Nothing means the file could not be opened, while an empty file gives an empty string. Too large
// a file throws a plain runtime_error instead, so callers must expect both outcomes.
std::optional<std::string> readWhole(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string data;
    char buffer[64 * 1024];
    // The last, short block makes read fail yet still leaves bytes in the buffer, hence the gcount
    // test: a 100 KiB file gives 65536 bytes, then 36864 with a failed read, then 0, which ends
    // the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Tested after each block, so an endless or growing file stops at most 64 KiB past the
        // limit rather than filling memory.
        if (data.size() > limit) {
            throw std::runtime_error(path + " is larger than " + std::to_string(limit) + " bytes");
        }
    }
    return data;
}

// Its text is shown to the owner after "Could not check for updates: ", so each message must read
// well as the end of that line.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bytes at a file:// or https:// address, at most `limit`.
std::string fetch(const std::string& url, std::size_t limit, const UpdateSettings& settings) {
    constexpr std::string_view file = "file://";
    constexpr std::string_view https = "https://";
    if (url.rfind(file, 0) == 0) {
        const std::string path = url.substr(file.size());
        if (path.empty() || path.front() != '/') {
            throw Failure("not a local file address: " + url);
        }
        auto data = readWhole(path, limit);
        if (!data) {
            throw Failure("cannot read " + path + ": " + std::strerror(errno));
        }
        return *data;
    }
    if (url.rfind(https, 0) == 0) {
        // The request gets 64 KiB of room beyond the limit, and the body alone is held to the
        // exact limit further down.
        const auto response = NetworkReachability::get({url, settings.trustedCertificates},
                                                       SoftwareUpdate::networkTimeout, limit + 64 * 1024);
        if (!response) {
            throw Failure("no answer from " + url);
        }
        if (response->status != 200) {
            throw Failure(url + " answered HTTP " + std::to_string(response->status));
        }
        if (response->body.size() > limit) {
            throw Failure(url + " sent more than " + std::to_string(limit) + " bytes");
        }
        return response->body;
    }
    throw Failure("unsupported address (only file:// and https://): " + url);
}

// version is the parsed form of versionText, kept beside it so that comparing uses numbers and
// messages use the feed's own spelling. signature holds the decoded bytes, not the base64 text.
struct FeedItem {
    std::vector<unsigned long> version;
    std::string versionText;
    std::string url;
    std::size_t size = 0;
    std::string signature;
};

// One malformed item rejects the whole feed, even when another item would have been usable. An
// empty items array is valid and leads to the "up to date" answer.
std::vector<FeedItem> parseFeed(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed.ok()) {
        throw Failure("the feed is not JSON: " + parsed.error().message);
    }
    const JSONValue& root = parsed.value();
    const JSONValue* schema = root.find("schema");
    if (!root.isObject() || schema == nullptr || schema->ifInt() == nullptr || *schema->ifInt() != 1) {
        throw Failure("the feed is not a schema 1 update feed");
    }
    const JSONValue* items = root.find("items");
    if (items == nullptr || items->ifArray() == nullptr) {
        throw Failure("the feed has no items");
    }
    std::vector<FeedItem> out;
    for (const JSONValue& item : *items->ifArray()) {
        const JSONValue* version = item.find("version");
        const JSONValue* url = item.find("url");
        const JSONValue* size = item.find("size");
        const JSONValue* signature = item.find("ed25519");
        // A negative size must be refused here, because the later cast to size_t would turn -1
        // into a huge download limit.
        if (version == nullptr || version->ifString() == nullptr || url == nullptr ||
            url->ifString() == nullptr || size == nullptr || size->ifInt() == nullptr || *size->ifInt() < 0 ||
            signature == nullptr || signature->ifString() == nullptr) {
            throw Failure("a feed item lacks its version, url, size or ed25519 signature");
        }
        auto parsedVersion = SoftwareUpdate::parseVersion(*version->ifString());
        auto bytes = base64::decodeStrict(*signature->ifString());
        if (!parsedVersion || !bytes) {
            throw Failure("a feed item has a malformed version or signature");
        }
        out.push_back(FeedItem{std::move(*parsedVersion), *version->ifString(), *url->ifString(),
                               static_cast<std::size_t>(*size->ifInt()), std::move(*bytes)});
    }
    return out;
}

// The archive's file name: the address's last part when it is a plain name.
std::string archiveName(const FeedItem& item) {
    std::string name = item.url.substr(item.url.find_last_of('/') + 1);
    name = name.substr(0, name.find_first_of("?#"));
    // The name comes from the feed and is joined to the cache folder, so it must not leave that
    // folder or be hidden. The 200-byte cap leaves 55 bytes under the usual 255-byte name limit
    // for what keepVerified adds.
    const bool plain = !name.empty() && name != "." && name != ".." && name.front() != '.' &&
                       name.find_first_of("/\\") == std::string::npos && name.size() <= 200;
    // versionText passed parseVersion, so it holds only digits and dots and cannot bring in a
    // slash.
    return plain ? name : "Marnow-" + item.versionText + ".update";
}

// Puts the archive into the cache folder as `name` only once the bytes on
// disk carry a good signature: they go to a new hidden file beside it,
// are synced, read back and verified there, and only then renamed into
// place. False (the temporary file removed, an archive already at `name`
// untouched) when the signature does not verify; throws Failure when the
// file cannot be written.
bool keepVerified(const std::string& archive, const std::string& folder, const std::string& name,
                  std::string_view key, std::string_view signature) {
    const std::string temporary = folder + "/." + name + "." + randomUUIDText() + ".tmp";
    // O_EXCL makes the open fail if the name exists, so no other file is overwritten. O_RDWR is
    // needed because the same descriptor later reads the bytes back.
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Failure("cannot create " + temporary + ": " + std::strerror(errno));
    }
    bool kept = false;
    try {
        std::size_t done = 0;
        // write may take only part of the data, so the loop goes on from done; an interrupted call
        // is repeated without moving it.
        while (done < archive.size()) {
            const ssize_t n = ::write(fd, archive.data() + done, archive.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw Failure("cannot write " + temporary + ": " + std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0) {
            throw Failure("cannot write " + temporary + ": " + std::strerror(errno));
        }
        // What is verified is what lies on disk, read back through the
        // descriptor that wrote it.
        std::string written(archive.size() + 1, '\0');
        // The buffer is one byte longer than the archive so that extra bytes in the file would
        // show up and spoil the signature. For a 10-byte archive, pread gives 10, then 0 at the
        // end of the file, and the buffer shrinks from 11 to 10.
        std::size_t got = 0;
        while (got < written.size()) {
            const ssize_t n =
                ::pread(fd, written.data() + got, written.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw Failure("cannot read " + temporary + ": " + std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        written.resize(got);
        if (SoftwareUpdate::verify(key, signature, written)) {
            // Both names lie in the same folder, so rename swaps the file in atomically: a reader
            // of the final name finds the earlier archive or the new one, never a partial file.
            if (::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) {
                throw Failure("cannot keep " + folder + "/" + name + ": " + std::strerror(errno));
            }
            kept = true;
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        // The message was built from errno before the cleanup, so close and unlink cannot change
        // the reported cause.
        throw;
    }
    ::close(fd);
    if (!kept) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. It is best effort: the
    // verified file is already in place, so a failure here is not reported.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

std::optional<std::vector<unsigned long>> SoftwareUpdate::parseVersion(std::string_view text) {
    std::vector<unsigned long> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // Nine digits at most keeps a part at 999999999 or less, which fits even a 32-bit unsigned
        // long, so stoul cannot overflow. The empty test refuses "", "1..2" and "1.".
        if (part.empty() || part.size() > 9 ||
            part.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        parts.push_back(std::stoul(std::string(part)));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

int SoftwareUpdate::compareVersions(const std::vector<unsigned long>& a,
                                    const std::vector<unsigned long>& b) {
    // Runs to the longer length with zeros filled in, so {1, 3} equals {1, 3, 0} and {1, 10} is
    // above {1, 9, 5}.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const unsigned long x = i < a.size() ? a[i] : 0;
        const unsigned long y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

bool SoftwareUpdate::verify(std::string_view publicKey, std::string_view signature, std::string_view data) {
    if (publicKey.size() != 32) {
        return false;
    }
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()),
                                    publicKey.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so OpenSSL requires a null digest here and the one-shot
    // EVP_DigestVerify below instead of update calls.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Compared with 1 because OpenSSL may return 0 for a bad signature and a negative value for
    // other errors; both must count as not verified.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

std::optional<UpdateSettings> SoftwareUpdate::fromBundle(const std::string& bundle) {
    std::optional<std::string> bytes;
    try {
        bytes = readWhole(bundle + "/Contents/Info.plist", 1 << 20);
    } catch (...) {
        return std::nullopt;
    }
    if (!bytes) {
        return std::nullopt;
    }
    const auto info = PropertyList::read(*bytes);
    if (!info) {
        return std::nullopt;
    }
    // Absent, non-text and blank values all become an empty string, so one empty test per key
    // covers the three cases.
    const auto text = [&](std::string_view key) {
        const PlistValue* value = info->find(key);
        return value != nullptr && value->ifString() != nullptr ? trim(*value->ifString()) : std::string();
    };
    UpdateSettings settings;
    settings.feed = text("MRNUpdateFeed");
    settings.publicKey = text("MRNUpdatePublicKey");
    if (settings.feed.empty() || settings.publicKey.empty()) {
        return std::nullopt;
    }
    settings.currentVersion = text("CFBundleShortVersionString");
    if (settings.currentVersion.empty()) {
        settings.currentVersion = "0";
    }
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CACHE_HOME is ignored, as the XDG convention asks, and the folder under HOME
    // is used.
    const std::string base = cache != nullptr && cache[0] == '/'
                                 ? std::string(cache)
                                 : std::string(home != nullptr ? home : "") + "/.cache";
    settings.cacheDir = base + "/" + std::string(Product::bundleId) + "/updates";
    return settings;
}

std::string SoftwareUpdate::check(const UpdateSettings& settings) {
    const std::string name(Product::displayName);
    try {
        // A bad key or running version ends the check before any request is made.
        const auto key = base64::decodeStrict(settings.publicKey);
        if (!key || key->size() != 32) {
            throw Failure("the bundle's update key is not the base64 of a 32-byte Ed25519 key");
        }
        const auto current = parseVersion(settings.currentVersion);
        if (!current) {
            throw Failure("this build's version " + settings.currentVersion + " is not dotted numbers");
        }
        const std::vector<FeedItem> items = parseFeed(fetch(settings.feed, maxFeedBytes, settings));
        const FeedItem* best = nullptr;
        for (const FeedItem& item : items) {
            // The strict comparison keeps the first of equal versions: with 1.3 and 1.3.0 both
            // listed, the earlier one wins. best points into items, which must stay unchanged
            // while it is used.
            if (compareVersions(item.version, *current) > 0 &&
                (best == nullptr || compareVersions(item.version, best->version) > 0)) {
                best = &item;
            }
        }
        if (best == nullptr) {
            return name + " " + settings.currentVersion + " is up to date.";
        }
        if (best->size > maxArchiveBytes) {
            throw Failure("the archive of " + best->versionText + " is larger than 256 MiB");
        }
        // The declared size is a ceiling, not an exact length: a shorter download gets through
        // here and is left to the signature check.
        const std::string archive = fetch(best->url, best->size, settings);
        if (const int error = createDirectories(settings.cacheDir, 0700); error != 0) {
            throw Failure("cannot create " + settings.cacheDir + ": " + std::strerror(error));
        }
        const std::string file = archiveName(*best);
        const std::string path = settings.cacheDir + "/" + file;
        if (!keepVerified(archive, settings.cacheDir, file, *key, best->signature)) {
            return "The update archive failed its signature check and was deleted.";
        }
        return name + " " + best->versionText + " is available: " + path +
               " (signature verified). Install it with its scripts/install-local.sh.";
    } catch (const std::exception& error) {
        return std::string("Could not check for updates: ") + error.what();
    }
}

}  // namespace marnow::ui
