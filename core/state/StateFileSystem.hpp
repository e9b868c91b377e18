// StateFileSystem: the nine file operations through which the runtime state
// store and the runner settings store reach the disk.
//
// Keeping the store logic behind this seam lets it run unchanged against an
// in-memory or fault-injecting fake in tests. LocalStateFileSystem
// (MarnowPlatform/state/) is the real implementation on POSIX calls.
//
// Paths are absolute; data are bytes held in std::string. Every operation may
// fail with StateFileSystemError. Implementations must be safe to call from
// several threads at once when they are stateless, as the local one is; a
// fake may document otherwise.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnow {

// A failed file operation: `code()` is the errno value, `description()` the
// one-line text for people: the call that failed, one blank, the path, a colon
// and a blank, and the system's text for the error, e.g.
//   open /x/state/a.json: Permission denied
class StateFileSystemError : public std::exception {
  public:
    StateFileSystemError(int code, std::string description) noexcept
        : code_(code), description_(std::move(description)) {}

    // A read refused because the path names something other than a regular
    // file or a folder (a FIFO, a device, a socket): code EINVAL, description
    // "open <path>: not a regular file".
    static StateFileSystemError notRegularFile(const std::string& path) {
        StateFileSystemError error(EINVAL, "open " + path + ": not a regular file");
        error.notRegularFile_ = true;
        return error;
    }

    int code() const noexcept { return code_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool isNotRegularFile() const noexcept { return notRegularFile_; }

  private:
    int code_;
    std::string description_;
    bool notRegularFile_ = false;
};

class StateFileSystem {
  public:
    virtual ~StateFileSystem() = default;

    // The whole file; absent when it does not exist. Only a regular file is
    // read (links followed): anything else fails with notRegularFile, and
    // opening never waits for a writer.
    virtual std::optional<std::string> read(const std::string& path) = 0;
    // As read, but reads at most maxBytes + 1 bytes, whatever size the file
    // claims: a result longer than maxBytes means the file is larger.
    virtual std::optional<std::string> readAtMost(const std::string& path, std::size_t maxBytes) = 0;
    // Replaces the file whole with `data`, made durable, through a hidden
    // temporary file beside it ("<folder>/.<name>.<UUID>.tmp", mode 0600)
    // renamed over it: a reader, also after a crash, finds the old bytes or
    // the new ones. A failure leaves the file as it was and removes the
    // temporary file.
    virtual void replace(std::string_view data, const std::string& path) = 0;
    // Atomically renames `from` over `to`, then makes the rename durable.
    virtual void rename(const std::string& from, const std::string& to) = 0;
    // Appends every byte at the end, creating the file when it is missing.
    virtual void append(std::string_view data, const std::string& path) = 0;
    // The size in bytes; absent when the file does not exist.
    virtual std::optional<std::int64_t> size(const std::string& path) = 0;
    // Deletes the file; a missing file is no error.
    virtual void remove(const std::string& path) = 0;
    // The names in the folder without "." and ".."; a missing folder gives an
    // empty list.
    virtual std::vector<std::string> list(const std::string& directory) = 0;
    // Creates the folder and any missing parents with mode 0700; an existing
    // folder is no error.
    virtual void createDirectory(const std::string& path) = 0;
};

}  // namespace marnow
