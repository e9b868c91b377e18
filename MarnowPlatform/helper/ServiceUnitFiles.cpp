#include "MarnowPlatform/helper/ServiceUnitFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "core/json/JSON.hpp"
#include "core/plist/PropertyList.hpp"

namespace marnow {
namespace {

constexpr std::size_t kPlistLimit = 1 << 20;

std::optional<std::string> readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    std::array<char, 65536> buffer{};
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || bytes.size() + static_cast<std::size_t>(std::max<ssize_t>(n, 0)) > kPlistLimit) {
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) {
        return std::nullopt;
    }
    return bytes;
}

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.missing = errno == ENOENT;
        return result;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || text.size() > 65536) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto parsed = json::parse(text);
    const JSONValue* status = parsed ? parsed.value().find("status") : nullptr;
    if (status != nullptr && status->ifInt() != nullptr) {
        result.status = *status->ifInt();
    }
    return result;
}

void writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::string temporary =
        parentFolder(path) + "/." + lastComponent(path) + "." + randomUUIDText() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw HelperRegistrarError::posix(errno);
    }
    const int failure = writeAndRename(fd, bytes, mode, temporary, path);
    if (failure != 0) {
        throw HelperRegistrarError::posix(failure);
    }
}

void makeFolders(const std::string& folder, mode_t mode) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw HelperRegistrarError::posix(ENOTDIR);
        }
        return;
    }
    if (errno != ENOENT || folder == "/" || folder.empty()) {
        throw HelperRegistrarError::posix(errno);
    }
    makeFolders(parentFolder(folder), mode);
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        throw HelperRegistrarError::posix(errno);
    }
}

}  // namespace marnow
