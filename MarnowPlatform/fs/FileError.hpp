// FileError: what went wrong with a file, as a value: the call that failed,
// the path it was about and the errno it gave, so that a caller decides on
// fields and never on a message text.
//
// `problem` separates the failures that are not a system call's own: a file
// that is not a regular one (a folder, a FIFO, a device) and a file longer
// than the reader's cap. For those `error` is EISDIR (a folder), EFBIG (over
// the cap) or 0 (any other kind of file).
//
// text() gives "<call> <path>: <reason>", the form the state files have
// always reported ("open /a/b: No such file or directory", "read /a/b:
// Is a directory"); callers with texts of their own build them from the
// fields.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace marnow {

enum class FileCall : std::uint8_t { open, create, fstat, read, write, fsync, close, chmod, rename };

// The name of the call as it appears in texts: "open", "fstat", ...
std::string_view fileCallName(FileCall call) noexcept;

enum class FileProblem : std::uint8_t { system, notRegularFile, overCap };

struct FileError {
    FileCall call = FileCall::open;
    std::string path;
    int error = 0;
    FileProblem problem = FileProblem::system;

    // Nothing exists at the path (the open gave ENOENT).
    bool missing() const noexcept { return problem == FileProblem::system && error == ENOENT; }

    // "<call> <path>: <reason>"; the reason is the system's errno text,
    // "not a regular file" or "longer than allowed".
    std::string text() const;
};

}  // namespace marnow
