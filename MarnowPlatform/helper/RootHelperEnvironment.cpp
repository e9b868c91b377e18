/*
 * Finds the uid of the person at the console from three sources: the active logind session on
 * seat0, the owner of the console device and a uid file in the data folder. consoleUid adds one
 * source at a time and asks firstConsoleUser after each, so a later source is consulted only when
 * the earlier ones gave no usable uid.
 */
#include "MarnowPlatform/helper/RootHelperEnvironment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/safety/RootOwnedPath.hpp"

namespace marnow {
namespace {

constexpr std::size_t kConsoleUidFileLimit = 64;
constexpr std::uint32_t kNoUid = static_cast<std::uint32_t>(-1);

}  // namespace

std::optional<std::uint32_t> RootHelperEnvironment::consoleUid() {
    return consoleUid(RootHelperPaths::production().dataDir);
}

std::optional<std::uint32_t> RootHelperEnvironment::consoleUid(const std::string& dataDir) {
    ConsoleUserSources sources;
    sources.logindSeatUser = logindSeatUser();
    if (const auto found = firstConsoleUser(sources)) {
        return found;
    }
    sources.consoleOwner = consoleOwner();
    if (const auto found = firstConsoleUser(sources)) {
        return found;
    }
    sources.configuredOwner = configuredOwner(dataDir);
    return firstConsoleUser(sources);
}

std::optional<std::uint32_t> RootHelperEnvironment::firstConsoleUser(
    const ConsoleUserSources& sources) noexcept {
    for (const auto& answer : {sources.logindSeatUser, sources.consoleOwner, sources.configuredOwner}) {
        // Root and the reserved uid -1 name no console user, so the search moves on to the next
        // source.
        if (answer && *answer != 0 && *answer != kNoUid) {
            return answer;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> RootHelperEnvironment::logindSeatUser() {
    char* session = nullptr;
    uid_t uid = 0;
    const int result = ::sd_seat_get_active("seat0", &session, &uid);
    // Only the uid is needed. Session starts as null, so freeing it is harmless when the call set
    // nothing.
    std::free(session);
    if (result < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(uid);
}

std::optional<std::uint32_t> RootHelperEnvironment::consoleOwner(const std::string& devicePath) {
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(st.st_uid);
}

std::optional<std::uint32_t> RootHelperEnvironment::configuredOwner(const std::string& dataDir) {
    const std::string path = dataDir + "/console-uid";
    // The file decides whom the helper serves, so its path is judged for owner 0 before the
    // content is read.
    if (!RootOwnedPath::judge(path, 0, "/").isOk()) {
        return std::nullopt;
    }
    const FileRead file = readRegularFile(path, kConsoleUidFileLimit, Links::refuse);
    if (!file) {
        return std::nullopt;
    }
    const std::string& text = file.bytes;
    return parseConsoleUidFile(text);
}

std::optional<std::uint32_t> RootHelperEnvironment::parseConsoleUidFile(const std::string& text) noexcept {
    std::string_view digits = text;
    if (!digits.empty() && digits.back() == '\n') {
        digits.remove_suffix(1);
    }
    // The largest 32-bit number, 4294967295, has ten digits, so a longer text cannot fit and the
    // 64-bit sum below cannot overflow. "1000\n" gives 1000; a second newline is refused as a
    // non-digit.
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Refuses 4294967295, the reserved uid, and anything above it. Zero passes here and is dropped
    // by firstConsoleUser.
    if (value >= kNoUid) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace marnow
