/*
 * Reads one JSON settings file, interprets it, merges edits into it and replaces it while other
 * programs may write it too. A snapshot from read() goes through load() to become settings, and
 * later through merged() together with the original and edited settings to become new bytes.
 * write() takes those bytes and a snapshot, and reads the file afresh to see that it still
 * matches. Pass the same snapshot to merged() and write(), because the comparison protects only
 * the content that merged() worked from. load() and merged() do no file I/O.
 */
#include "MarnowUI/model/SettingsFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"
#include "MarnowPlatform/fs/StatIdentity.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "core/SupportLayout.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow::ui {
namespace {

// True for empty data as well, since nothing is found there either.
bool isBlank(std::string_view data) noexcept {
    return data.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// The hash tells apart two contents whose size and modification time happen to be equal.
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
    // A top-level array parses but is no object, so the pointer is tested as well as the parse
    // result.
    auto parsed = json::parse(read.bytes, json::ParseOptions{.allowFragments = false});
    if (!parsed.ok() || parsed.value().ifObject() == nullptr) {
        return std::nullopt;
    }
    // Copied out, because the pointer refers into `parsed`, which ends with this function.
    return *parsed.value().ifObject();
}

// The object RunnerSettings::encoded() writes; empty for settings that
// cannot be encoded.
JSONValue::Object encodedObject(const RunnerSettings& settings) {
    // Going through the encoded text gives keys and values in the form they have in the file, so
    // merged() can compare them and copy them across.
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
    // Identity and hash are filled only for a present file, so for the other states the state
    // alone decides. Two unreadable snapshots match even when their reasons differ.
    if (state != State::present) {
        return true;
    }
    return identity.sameFile(other.identity) && identity.sha256 == other.identity.sha256;
}

// Passes an empty function, which write() tests for before calling.
SettingsFile::SettingsFile(const std::string& supportDir) : SettingsFile(supportDir, nullptr) {}

SettingsFile::SettingsFile(const std::string& supportDir, std::function<void()> beforeCheck)
    : supportDir_(supportDir),
      path_(SupportLayout(supportDir).settingsFile()),
      beforeCheck_(std::move(beforeCheck)) {}

SettingsFileRead SettingsFile::read() const {
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer. The check for a
    // regular file then turns the pipe down.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        // Only ENOENT means missing. A refused permission, for example, is unreadable, so it is
        // not mistaken for a file yet to be created.
        if (error == ENOENT) {
            return SettingsFileRead{};
        }
        return unreadable(path_, "open " + path_ + ": " + std::strerror(error));
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asks the descriptor, not the path, so the identity belongs to the file being read even if
    // another one is renamed over the path meanwhile.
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
        // Tested after each chunk, so a file that grows while it is read cannot fill memory: at
        // most one buffer more than the limit is held. A file of exactly maxBytes is accepted.
        if (bytes.size() > maxBytes) {
            return unreadable(path_, "larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    SettingsFileRead read;
    read.state = SettingsFileRead::State::present;
    // Must come before the move, since the hash is taken from `bytes`.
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
    try {
        // If this throws, nothing has been assigned yet and `loaded.settings` keeps its defaults.
        RunnerSettingsReading reading = RunnerSettings::read(read.bytes);
        loaded.settings = std::move(reading.settings);
        for (const RunnerSettingsError& error : reading.leftOut) {
            // The two lists grow together, so the same index in both belongs to one refused value.
            loaded.valueProblems.push_back(error.message());
            loaded.leftOutKeys.push_back(error.key());
        }
    } catch (const RunnerSettingsError& error) {
        loaded.fileProblem = error.message();
    }
    return loaded;
}

std::string SettingsFile::merged(const SettingsFileRead& current, const RunnerSettings& original,
                                 const RunnerSettings& edited, const std::vector<std::string>& leftOutKeys) {
    std::optional<JSONValue::Object> onDisk = objectOf(current);
    if (!onDisk) {
        return edited.encoded();
    }
    // Encoding first: settings that break a rule are refused before
    // anything is put together.
    const std::string whole = edited.encoded();
    const JSONValue::Object before = encodedObject(original);
    const JSONValue::Object after = encodedObject(edited);
    // The union of both sides is needed: a key found only in `before` is one the edit removed, and
    // it has to be erased from the file.
    std::set<std::string, std::less<>> keys;
    for (const auto& [key, value] : before) {
        keys.insert(key);
    }
    for (const auto& [key, value] : after) {
        keys.insert(key);
    }
    // A left-out value gets what the window shows in its place.
    const std::set<std::string, std::less<>> leftOut(leftOutKeys.begin(), leftOutKeys.end());
    // For a left-out key both sides usually hold the same default, so the comparison alone would
    // skip it and leave the refused value in the file.
    keys.insert(leftOut.begin(), leftOut.end());
    bool thresholdWritten = false;
    for (const std::string& key : keys) {
        const auto was = before.find(key);
        const auto now = after.find(key);
        // Equal means absent on both sides, or present on both with equal values. Presence is
        // compared first, so neither iterator is dereferenced at its end.
        const bool same = (was == before.end()) == (now == after.end()) &&
                          (now == after.end() || was->second == now->second);
        if (same && leftOut.count(key) == 0) {
            continue;
        }
        if (now == after.end()) {
            onDisk->erase(key);
        } else {
            (*onDisk)[key] = now->second;
        }
        thresholdWritten = thresholdWritten || key == "maxLoadPerCpu";
    }
    // Tested after the loop, so a gate key the loop has just written counts as there. A null
    // counts as absent and is replaced.
    if (thresholdWritten && !holds(*onDisk, "loadGateEnabled")) {
        (*onDisk)["loadGateEnabled"] = JSONValue(edited.loadGateEnabled);
    }
    return json::write(JSONValue(std::move(*onDisk)), json::kFileStyle);
}

SettingsFile::Written SettingsFile::write(const std::string& bytes, const SettingsFileRead& expected) const {
    Written written;
    const auto failed = [&](const std::string& why) {
        written.result = WriteResult::failed;
        written.problem = "cannot write " + path_ + ": " + why;
        return written;
    };
    try {
        // Comes first because the temporary file is made in the same folder as the target.
        LocalStateFileSystem().createDirectory(supportDir_);
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    // The new bytes are on disk before the file is looked at, so that the
    // check and the rename follow each other at once.
    ReplaceOptions options;
    options.temporary = TemporaryName::hidden;
    options.setMode = true;
    const Replaced temporary = writeTemporaryFile(bytes, path_, options);
    if (temporary.error) {
        return failed(temporary.error->text());
    }
    if (beforeCheck_) {
        beforeCheck_();
    }
    // The snapshot is compared with a fresh read, not with one taken before the temporary file was
    // written, which keeps the time for an unseen edit short. From here on the temporary file
    // exists, so giving up has to remove it.
    if (!read().sameAs(expected)) {
        ::unlink(temporary.temporary.c_str());
        written.result = WriteResult::changed;
        return written;
    }
    if (expected.state == SettingsFileRead::State::missing) {
        // Put in place only while nothing is there.
        if (::renameat2(AT_FDCWD, temporary.temporary.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) !=
            0) {
            // Kept in a variable because the link and unlink calls below may overwrite errno.
            int error = errno;
            if (error == EINVAL || error == ENOSYS) {
                // A file system without the flag: a hard link is made only
                // where nothing is.
                error = ::link(temporary.temporary.c_str(), path_.c_str()) == 0 ? 0 : errno;
            }
            ::unlink(temporary.temporary.c_str());
            // Either call reports EEXIST when a file appeared after the comparison. That is
            // another writer's change, not a failure, so the caller can read again.
            if (error == EEXIST) {
                written.result = WriteResult::changed;
                return written;
            }
            if (error != 0) {
                return failed(FileError{FileCall::rename, path_, error}.text());
            }
        }
        // Syncing the folder makes the new name itself last through a crash. If the folder cannot
        // be opened the step is passed over, since the file is already in place.
        const int folder = ::open(parentFolder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    } else if (const std::optional<FileError> error = renameOver(temporary.temporary, path_, true)) {
        return failed(error->text());
    }
    written.result = WriteResult::written;
    // What this read finds does not alter the result: the replacement has already happened, and
    // only `now` stays empty on a mismatch.
    SettingsFileRead now = read();
    if (now.state == SettingsFileRead::State::present && now.bytes == bytes) {
        written.now = std::move(now);
    }
    return written;
}

}  // namespace marnow::ui
