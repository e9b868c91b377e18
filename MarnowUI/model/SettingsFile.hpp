// SettingsFile: settings.json as the settings window reads and writes it,
// beside the daemon that reads the same file (RunnerSettingsStore and
// RunnerSettings::decode keep its format; this file writes that format).
//
// The owner may edit the file by hand (the README says how), so the window
// never writes more than the owner changed in it:
//
// read(): the bytes and their identity. The path is opened as the daemon
//   opens it (links followed, non-blocking, close-on-exec) and the identity
//   is fstat of that descriptor plus the SHA-256 of the bytes read. A
//   missing file is `missing`; a folder, a device, a file over
//   RunnerSettings::maxFileBytes or a failed read is `unreadable` with
//   "cannot read <path>: <reason>".
//
// load(read): what the window shows, read as the daemon and Open in Editor
//   read the file (RunnerSettings::read):
//   - missing or blank: the defaults, no problem;
//   - unreadable, not JSON, or not a JSON object: the defaults, and
//     `fileProblem` says why (the whole file is unusable; the daemon keeps
//     the settings it had);
//   - otherwise every key is read as the daemon reads it, except that a
//     value the daemon refuses too (wrong kind or out of range) is left out:
//     the field shows the default the daemon uses instead, and the refusal
//     joins `valueProblems` (its key `leftOutKeys`), in the order found.
//     Keys the window does not know are read past.
//
// merged(current, original, edited, leftOutKeys): the bytes Save writes.
//   - when `current` is missing, blank or unusable as a whole: the edited
//     settings encoded whole (RunnerSettings::encoded);
//   - otherwise the JSON object on disk with only the keys whose encoded
//     value differs between `original` and `edited`, and the left-out keys,
//     set to the edited value (or removed, for a value that is absent);
//     every other key, known or not, stays as it stands. A threshold written
//     into a file without "loadGateEnabled" also writes that key, since the
//     daemon reads a present threshold as a gate that is on.
//
// write(): replaces the file only while it still has the identity the
//   window read (device, inode, size, modification time and bytes; a file
//   that was missing must still be missing). The support folder is created
//   (0700) where missing; the bytes go to a hidden temporary file beside the
//   file (mode 0600), written and synced first; then the file is compared
//   with the identity read and, when it matches, the temporary file is
//   renamed over it at once (a file that was missing is put in place only
//   while nothing is there), so a hand edit saved while the bytes were
//   written is never overwritten. Answers `written` with the identity of the
//   file now on disk, but only when it holds exactly the bytes written
//   (otherwise another writer came in between and the identity stays
//   unknown, so the next save meets the change); `changed` when the file is
//   not the one read (nothing is written and the temporary file is gone);
//   `failed` with "cannot write <path>: <reason>".
//
// Blocks on file I/O; holds no state; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/RunnerSettings.hpp"
#include "core/store/FileIdentity.hpp"

namespace marnow::ui {

struct SettingsFileRead {
    enum class State { missing, present, unreadable };
    State state = State::missing;
    // The bytes read (present).
    std::string bytes;
    // fstat of the descriptor read and the bytes' hash (present).
    FileIdentity identity;
    // "cannot read <path>: <reason>" (unreadable).
    std::string problem;

    // Whether `other` is the same file as this one: both missing, both
    // unreadable, or both present with equal identities and hashes.
    bool sameAs(const SettingsFileRead& other) const noexcept;
};

struct SettingsFileLoad {
    RunnerSettings settings;
    // Why the whole file cannot be used.
    std::optional<std::string> fileProblem;
    // The values left out, each as its RunnerSettingsError message.
    std::vector<std::string> valueProblems;
    // Their keys, in the same order.
    std::vector<std::string> leftOutKeys;
};

class SettingsFile {
  public:
    static constexpr std::size_t maxBytes = RunnerSettings::maxFileBytes;

    enum class WriteResult { written, changed, failed };
    struct Written {
        WriteResult result = WriteResult::failed;
        // The file as written (written); unknown when another writer came
        // in between.
        std::optional<SettingsFileRead> now;
        // "cannot write <path>: <reason>" (failed).
        std::string problem;
    };

    // The settings.json of `supportDir`, on the local file system.
    explicit SettingsFile(const std::string& supportDir);
    // The same, calling `beforeCheck` in write() once the temporary file is
    // written and synced, right before the file is compared and the
    // temporary renamed over it (tests edit the file there).
    SettingsFile(const std::string& supportDir, std::function<void()> beforeCheck);

    const std::string& path() const noexcept { return path_; }

    SettingsFileRead read() const;
    static SettingsFileLoad load(const SettingsFileRead& read);
    static std::string merged(const SettingsFileRead& current, const RunnerSettings& original,
                              const RunnerSettings& edited, const std::vector<std::string>& leftOutKeys = {});
    Written write(const std::string& bytes, const SettingsFileRead& expected) const;

  private:
    std::string supportDir_;
    std::string path_;
    std::function<void()> beforeCheck_;
};

}  // namespace marnow::ui
