#include "MarnowPlatform/migration/OwnerBackupEvidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "MarnowPlatform/fs/ReadFile.hpp"
#include "core/crypto/SHA256.hpp"
#include "core/json/JSON.hpp"
#include "core/text/UTF8.hpp"
#include "core/time/InternetDateTime.hpp"

namespace marnow {
namespace {

std::optional<std::string> realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// A small file of the tool's (a token): a regular file, read no further
// than the cap, never waiting on a FIFO or a device put in its place.
std::optional<std::string> readSmall(const std::string& path) {
    FileRead file = readRegularFile(path, static_cast<std::size_t>(OwnerBackupEvidence::maxTokenBytes));
    if (!file) {
        return std::nullopt;
    }
    return std::move(file.bytes);
}

bool fresh(double time, Date now) {
    const double age = now.secondsSince1970() - time;
    return age <= OwnerBackupEvidence::maxAge && age >= -OwnerBackupEvidence::maxFuture;
}

const std::string* stringMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value != nullptr ? value->ifString() : nullptr;
}

bool reportTimeFresh(const JSONValue& report, Date now) {
    const std::string* text = stringMember(report, "time");
    if (text == nullptr) {
        return false;
    }
    const auto time = parseInternetDateTime(*text);
    return time && fresh(time->secondsSince1970(), now);
}

bool memberIs(const JSONValue& object, std::string_view key, std::string_view expected) {
    const std::string* value = stringMember(object, key);
    return value != nullptr && *value == expected;
}

}  // namespace

std::string OwnerBackupEvidence::stateDir(const std::string& home) {
    return home + "/.claude/state";
}

std::vector<JSONValue> OwnerBackupEvidence::readReports(const std::string& path) {
    std::vector<JSONValue> reports;
    // The tool only appends, and only lines of the last half hour count: a
    // file past the cap is read from its last maxReportBytes, without the
    // line cut in two there. The one byte more read before them tells
    // whether the first of them starts a line.
    const FileTail tail = readRegularFileTail(path, static_cast<std::size_t>(maxReportBytes) + 1);
    if (!tail.read) {
        return reports;
    }
    std::string_view bytes = tail.read.bytes;
    if (tail.skipped > 0) {
        const auto firstBreak = bytes.find('\n');
        bytes.remove_prefix(firstBreak == std::string_view::npos ? bytes.size() : firstBreak + 1);
    }
    if (!isWellFormedUTF8(bytes)) {
        return reports;
    }
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        if (end > start) {
            auto parsed = json::parse(bytes.substr(start, end - start));
            if (parsed.ok() && parsed.value().isObject()) {
                reports.push_back(std::move(parsed).value());
            }
        }
        start = end + 1;
    }
    return reports;
}

std::optional<std::string> OwnerBackupEvidence::fileSha256(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxHashedBytes) {
        return std::nullopt;
    }
    const FileRead file = readRegularFile(path, static_cast<std::size_t>(maxHashedBytes), Links::refuse);
    if (!file) {
        return std::nullopt;
    }
    return SHA256::hex(file.bytes);
}

bool OwnerBackupEvidence::matchesChange(const JSONValue& report, const std::string& plist,
                                        const std::string& backup, Date now) {
    return memberIs(report, "path", plist) && memberIs(report, "backup", backup) &&
           memberIs(report, "action", "changed") && memberIs(report, "status", "pending") &&
           reportTimeFresh(report, now);
}

bool OwnerBackupEvidence::matchesCreation(const JSONValue& report, const std::string& path, Date now) {
    return memberIs(report, "path", path) && memberIs(report, "action", "created") &&
           memberIs(report, "status", "pending") && reportTimeFresh(report, now);
}

bool OwnerBackupEvidence::hasEvidence(const std::string& plist, const std::string& stateDirectory,
                                      const std::vector<JSONValue>& reports, Date now) {
    const auto real = realPath(plist);
    if (!real) {
        // About to be created: a "created" report for the resolved folder
        // and the file name is enough.
        const auto slash = plist.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : plist.substr(0, slash));
        const std::string name = slash == std::string::npos ? plist : plist.substr(slash + 1);
        const auto realFolder = realPath(folder);
        if (!realFolder) {
            return false;
        }
        const std::string candidate = *realFolder + "/" + name;
        for (const JSONValue& report : reports) {
            if (matchesCreation(report, candidate, now)) {
                return true;
            }
        }
        return false;
    }
    const auto tokenBytes = readSmall(stateDirectory + "/owner-backups/tokens/" + SHA256::hex(*real));
    if (!tokenBytes) {
        return false;
    }
    const auto token = json::parse(*tokenBytes);
    if (!token.ok() || !token.value().isObject()) {
        return false;
    }
    const JSONValue& object = token.value();
    const JSONValue* time = object.find("time");
    if (!memberIs(object, "path", *real) || stringMember(object, "backup") == nullptr || time == nullptr ||
        !time->isNumber()) {
        return false;
    }
    const double stamp = time->isInt() ? static_cast<double>(time->asInt()) : time->asDouble();
    if (!fresh(stamp, now)) {
        return false;
    }
    const std::string backup = *stringMember(object, "backup");
    const auto plistHash = fileSha256(*real);
    const auto backupHash = fileSha256(backup);
    if (!plistHash || !backupHash || *plistHash != *backupHash) {
        return false;
    }
    const auto backupsFolder = realPath(stateDirectory + "/owner-backups");
    const auto realBackup = realPath(backup);
    if (!backupsFolder || !realBackup || *realBackup == *real ||
        realBackup->rfind(*backupsFolder + "/", 0) != 0) {
        return false;
    }
    for (const JSONValue& report : reports) {
        if (matchesChange(report, *real, backup, now)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> OwnerBackupEvidence::missing(const std::vector<std::string>& plists,
                                                      const std::string& home, Date now) {
    const std::string state = stateDir(home);
    const std::vector<JSONValue> reports = readReports(state + "/owner-change-reports.jsonl");
    std::vector<std::string> result;
    for (const std::string& plist : plists) {
        if (!hasEvidence(plist, state, reports, now)) {
            result.push_back(plist);
        }
    }
    return result;
}

std::string OwnerBackupEvidence::command(const std::string& plist) {
    std::string quoted = "'";
    for (const char c : plist) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    std::string text = "python3.14 ~/.claude/scripts/owner-change-backup.py " + quoted;
    if (!realPath(plist)) {
        text += " --created";
    }
    return text + " --reason \"marnow migration\"";
}

}  // namespace marnow
