/*
 * Reads the files that describe a service and writes the ones that register it. The two halves
 * report trouble differently: the readers turn unreadable or malformed input into empty results
 * for the caller to interpret, while writeFileAtomically and makeFolders throw. Callers create the
 * folder first, since writing puts its temporary file beside the target.
 */
#include "MarnowPlatform/helper/ServiceUnitFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "core/json/JSON.hpp"
#include "core/plist/PropertyList.hpp"

namespace marnow {
namespace {

constexpr std::size_t kPlistLimit = 1 << 20;

std::optional<std::string> readSmallFile(const std::string& path) {
    FileRead file = readRegularFile(path, kPlistLimit);
    if (!file) {
        return std::nullopt;
    }
    return std::move(file.bytes);
}

// A value of another type is treated like a missing key, so a numeric Label does not make the
// whole list unreadable.
std::optional<std::string> stringValue(const PlistValue& dictionary, std::string_view key) {
    const PlistValue* value = dictionary.find(key);
    const std::string* text = value != nullptr ? value->ifString() : nullptr;
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

bool keepsAlive(const PlistValue& dictionary) {
    const PlistValue* value = dictionary.find("KeepAlive");
    if (value == nullptr) {
        return false;
    }
    if (const bool* flag = value->ifBoolean()) {
        return *flag;
    }
    // The conditions in a dictionary are not examined; its presence alone counts as a wish to be
    // kept alive.
    return value->ifDictionary() != nullptr;
}

}  // namespace

std::optional<ServicePlist> readServicePlist(const std::string& path) {
    const auto bytes = readSmallFile(path);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    const std::optional<PlistValue> root = PropertyList::read(*bytes);
    if (!root || root->ifDictionary() == nullptr) {
        return std::nullopt;
    }
    return ServicePlist{stringValue(*root, "Label"), stringValue(*root, "BundleProgram"), keepsAlive(*root)};
}

std::optional<std::string> quotedExecutable(const std::string& executable) {
    if (executable.empty() || executable.front() != '/') {
        return std::nullopt;
    }
    // systemd takes the executable's name literally apart from "%"
    // specifiers ("$" is not expanded there) and refuses quotes, backslashes
    // and control characters in it.
    std::string quoted = "\"";
    for (const char c : executable) {
        // The cast keeps UTF-8 paths working: where char is signed, bytes from 0x80 up would be
        // negative and fall under the 0x20 test. A "%" is appended twice, so /opt/50%/run becomes
        // "/opt/50%%/run", quotes included.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '\'') {
            return std::nullopt;
        }
        if (c == '%') {
            quoted += c;
        }
        quoted += c;
    }
    return quoted + "\"";
}

RegistryStatus readRegistryStatus(const std::string& path) {
    RegistryStatus result;
    // The registry's status file is a few bytes; anything longer is not one.
    const FileRead file = readRegularFile(path, 65536, Links::refuse);
    if (!file) {
        // Keeping absence apart from other read errors lets the caller tell "not registered" from
        // "unknown".
        result.missing = file.error->missing();
        return result;
    }
    const std::string& text = file.bytes;
    const auto parsed = json::parse(text);
    const JSONValue* status = parsed ? parsed.value().find("status") : nullptr;
    // Broken JSON, a missing key and a value such as "1" in quotes all leave status empty with
    // missing false.
    if (status != nullptr && status->ifInt() != nullptr) {
        result.status = *status->ifInt();
    }
    return result;
}

void writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    ReplaceOptions options;
    options.temporary = TemporaryName::hidden;
    options.mode = mode;
    options.setMode = true;
    // The folder entry is not flushed, so after a power cut the previous file may be back.
    options.syncFolder = false;
    const Replaced replaced = replaceFile(bytes, path, options);
    if (replaced.error) {
        throw HelperRegistrarError::posix(replaced.error->error);
    }
}

// Climbs until it meets an existing folder, then creates the missing ones on the way back down.
// With only /a present, /a/b/c recurses to /a, then makes /a/b and /a/b/c. The check uses lstat,
// so a link found at that point is refused with ENOTDIR even if it leads to a folder.
void makeFolders(const std::string& folder, mode_t mode) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw HelperRegistrarError::posix(ENOTDIR);
        }
        return;
    }
    // The root and the empty path end the recursion, as neither has a parent left to create.
    if (errno != ENOENT || folder == "/" || folder.empty()) {
        throw HelperRegistrarError::posix(errno);
    }
    makeFolders(parentFolder(folder), mode);
    // Another process may create the folder between the lstat and this call, so EEXIST is no
    // failure.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        throw HelperRegistrarError::posix(errno);
    }
}

}  // namespace marnow
