#include "MarnowUI/model/SettingsFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "MarnowPlatform/fs/StatIdentity.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "core/SupportLayout.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow::ui {
namespace {

bool isBlank(std::string_view data) noexcept {
    return data.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

FileIdentity identityOf(const struct stat& info, const std::string& bytes) {
    return statIdentity(info, LedgerHash::sha256Hex(bytes));
}

SettingsFileRead unreadable(const std::string& path, const std::string& why) {
    SettingsFileRead read;
    read.state = SettingsFileRead::State::unreadable;
    read.problem = "cannot read " + path + ": " + why;
    return read;
}

// The JSON object of a present, non-blank file; nothing when the bytes are
// not one.
std::optional<JSONValue::Object> objectOf(const SettingsFileRead& read) {
    if (read.state != SettingsFileRead::State::present || isBlank(read.bytes)) {
        return std::nullopt;
    }
    auto parsed = json::parse(read.bytes, json::ParseOptions{.allowFragments = false});
    if (!parsed.ok() || parsed.value().ifObject() == nullptr) {
        return std::nullopt;
    }
    return *parsed.value().ifObject();
}

// The object RunnerSettings::encoded() writes; empty for settings that
// cannot be encoded.
JSONValue::Object encodedObject(const RunnerSettings& settings) {
    try {
        auto parsed = json::parse(settings.encoded());
        if (parsed.ok() && parsed.value().ifObject() != nullptr) {
            return *parsed.value().ifObject();
        }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): every key then differs
    }
    return {};
}

// A member that is there and not JSON null, as the daemon reads them.
bool holds(const JSONValue::Object& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && !found->second.isNull();
}

}  // namespace

bool SettingsFileRead::sameAs(const SettingsFileRead& other) const noexcept {
    if (state != other.state) {
        return false;
    }
    if (state != State::present) {
        return true;
    }
    return identity.sameFile(other.identity) && identity.sha256 == other.identity.sha256;
}

SettingsFile::SettingsFile(const std::string& supportDir)
    : SettingsFile(supportDir, std::make_shared<LocalStateFileSystem>()) {}

SettingsFile::SettingsFile(const std::string& supportDir, std::shared_ptr<StateFileSystem> fileSystem)
    : supportDir_(supportDir), path_(SupportLayout(supportDir).settingsFile()), fs_(std::move(fileSystem)) {}

SettingsFileRead SettingsFile::read() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return SettingsFileRead{};
        }
        return unreadable(path_, "open " + path_ + ": " + std::strerror(error));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return unreadable(path_, std::string("fstat: ") + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return unreadable(path_, "not a regular file");
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unreadable(path_, std::string("read: ") + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > maxBytes) {
            return unreadable(path_, "larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    SettingsFileRead read;
    read.state = SettingsFileRead::State::present;
    read.identity = identityOf(info, bytes);
    read.bytes = std::move(bytes);
    return read;
}

SettingsFileLoad SettingsFile::load(const SettingsFileRead& read) {
    SettingsFileLoad loaded;
    if (read.state == SettingsFileRead::State::missing) {
        return loaded;
    }
    if (read.state == SettingsFileRead::State::unreadable) {
        loaded.fileProblem = read.problem;
        return loaded;
    }
    if (isBlank(read.bytes)) {
        return loaded;
    }
    std::optional<JSONValue::Object> object = objectOf(read);
    if (!object) {
        try {
            loaded.settings = RunnerSettings::decode(read.bytes);
        } catch (const RunnerSettingsError& error) {
            loaded.fileProblem = error.message();
        }
        return loaded;
    }
    // Each refused key is taken out and the rest read again, as often as
    // there are keys: decode() names the key of the first refusal it meets.
    const bool gateKeyGiven = holds(*object, "loadGateEnabled");
    bool thresholdLeftOut = false;
    for (std::size_t round = 0; round <= object->size(); ++round) {
        try {
            loaded.settings = RunnerSettings::decode(json::write(JSONValue(*object), json::kCanonicalStyle));
            break;
        } catch (const RunnerSettingsError& error) {
            if (error.kind() != RunnerSettingsError::Kind::invalid || object->erase(error.key()) == 0) {
                loaded.settings = RunnerSettings::defaults();
                loaded.valueProblems.clear();
                loaded.fileProblem = error.message();
                return loaded;
            }
            loaded.valueProblems.push_back(error.message());
            thresholdLeftOut = thresholdLeftOut || error.key() == "maxLoadPerCpu";
        }
    }
    // The daemon reads a threshold that is there as a gate that is on.
    if (thresholdLeftOut && !gateKeyGiven) {
        loaded.settings.loadGateEnabled = true;
    }
    return loaded;
}

std::string SettingsFile::merged(const SettingsFileRead& current, const RunnerSettings& original,
                                 const RunnerSettings& edited) {
    std::optional<JSONValue::Object> onDisk = objectOf(current);
    if (!onDisk) {
        return edited.encoded();
    }
    // Encoding first: settings that break a rule are refused before
    // anything is put together.
    const std::string whole = edited.encoded();
    const JSONValue::Object before = encodedObject(original);
    const JSONValue::Object after = encodedObject(edited);
    std::set<std::string, std::less<>> keys;
    for (const auto& [key, value] : before) {
        keys.insert(key);
    }
    for (const auto& [key, value] : after) {
        keys.insert(key);
    }
    bool thresholdWritten = false;
    for (const std::string& key : keys) {
        const auto was = before.find(key);
        const auto now = after.find(key);
        const bool same = (was == before.end()) == (now == after.end()) &&
                          (now == after.end() || was->second == now->second);
        if (same) {
            continue;
        }
        if (now == after.end()) {
            onDisk->erase(key);
        } else {
            (*onDisk)[key] = now->second;
        }
        thresholdWritten = thresholdWritten || key == "maxLoadPerCpu";
    }
    if (thresholdWritten && !holds(*onDisk, "loadGateEnabled")) {
        (*onDisk)["loadGateEnabled"] = JSONValue(edited.loadGateEnabled);
    }
    return json::write(JSONValue(std::move(*onDisk)), json::kFileStyle);
}

SettingsFile::Written SettingsFile::write(const std::string& bytes, const SettingsFileRead& expected) const {
    Written written;
    if (!read().sameAs(expected)) {
        written.result = WriteResult::changed;
        return written;
    }
    try {
        fs_->createDirectory(supportDir_);
        fs_->replace(bytes, path_);
    } catch (const std::exception& error) {
        written.result = WriteResult::failed;
        written.problem = "cannot write " + path_ + ": " + error.what();
        return written;
    }
    written.result = WriteResult::written;
    SettingsFileRead now = read();
    if (now.state == SettingsFileRead::State::present && now.bytes == bytes) {
        written.now = std::move(now);
    }
    return written;
}

}  // namespace marnow::ui
