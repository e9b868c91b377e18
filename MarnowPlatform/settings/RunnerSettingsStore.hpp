// RunnerSettingsStore: reads and writes settings.json in the support
// directory.
//
// load() reads the file afresh every time; a missing file gives the defaults
// and creates nothing. save() replaces the file whole: it writes a hidden
// temporary file beside it (".settings.json.<UUID>.tmp", mode 0600, synced)
// and renames it over the old one, so a reader in another process sees the
// old or the new content, never a part. There is no lock: of two writers at
// once, the last rename wins.
//
// Errors:
//   - RunnerSettingsError, unchanged, for content that is not valid settings
//     (from load) or for settings that break a rule (from save, before the
//     disk is touched).
//   - RunnerSettingsStoreError (io) when the file cannot be read or written;
//     a failed save leaves the old file in place and removes its temporary
//     file.
//
// The store keeps nothing but its path and its file system; it is safe to use
// from several threads as long as its StateFileSystem is (the local one is).
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/settings/RunnerSettings.hpp"
#include "core/state/StateFileSystem.hpp"

namespace marnow {

class RunnerSettingsStoreError : public std::exception {
  public:
    enum class Kind { io };

    static RunnerSettingsStoreError io(std::string message) {
        return RunnerSettingsStoreError(Kind::io, std::move(message));
    }

    Kind kind() const noexcept { return kind_; }
    // The whole message for people, e.g.
    //   cannot read /u/settings.json: open /u/settings.json: Permission denied
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Equal when the messages are equal.
    friend bool operator==(const RunnerSettingsStoreError& a, const RunnerSettingsStoreError& b) noexcept {
        return a.message_ == b.message_;
    }

  private:
    RunnerSettingsStoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

class RunnerSettingsStore {
  public:
    // The store of supportDir + "/settings.json" (supportDir without a
    // trailing slash), on the local file system.
    explicit RunnerSettingsStore(std::string_view supportDir);
    // The same over another file system (tests inject failures this way).
    RunnerSettingsStore(std::string_view supportDir, std::shared_ptr<StateFileSystem> fileSystem);

    const std::string& path() const noexcept { return path_; }

    // The settings in the file; RunnerSettings::defaults() when it does not
    // exist or holds only blanks and line breaks. Throws
    // RunnerSettingsStoreError ("cannot read <path>: <reason>") or the
    // RunnerSettingsError of the content.
    RunnerSettings load() const;

    // Writes `settings` in place of the file, creating the support directory
    // (0700) and its missing parents. Throws the first RunnerSettingsError of
    // invalid settings with nothing touched, or RunnerSettingsStoreError
    // ("cannot write <path>: <reason>") with the old file left in place.
    void save(const RunnerSettings& settings) const;

  private:
    std::string path_;
    std::shared_ptr<StateFileSystem> fs_;
};

}  // namespace marnow
