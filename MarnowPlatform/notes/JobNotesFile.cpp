#include "MarnowPlatform/notes/JobNotesFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "core/SupportLayout.hpp"

namespace marnow {
namespace {

JobNotesFile::ReadResult unreadable(const std::string& path, const std::string& why) {
    JobNotesFile::ReadResult result;
    result.status = JobNotesFile::ReadResult::Status::unreadable;
    result.message = "cannot read job notes " + path + ": " + why + "; no notes were read";
    return result;
}

}  // namespace

JobNotesFile::ReadResult JobNotesFile::read(const std::string& path) {
    // O_NONBLOCK so that a FIFO put at the path cannot hold the caller; it is
    // refused below as not a regular file.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return ReadResult{};
        }
        return unreadable(path, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return unreadable(path, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return unreadable(path, "not a regular file");
    }

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unreadable(path, std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }

    ReadResult result;
    try {
        result.notes = JobNotes::decode(bytes);
        result.status = ReadResult::Status::ok;
    } catch (const JobNotesError& error) {
        result.status = ReadResult::Status::corrupt;
        result.message = path + ": " + error.message();
    }
    return result;
}

JobNotes JobNotesFile::load(const std::string& path) noexcept {
    try {
        ReadResult result = read(path);
        return std::move(result.notes);
    } catch (...) {
        // Only an allocation failure gets here; the notes are a nicety.
        return JobNotes{};
    }
}

JobNotes JobNotesFile::merged(const std::optional<std::string>& bundledPath,
                              const std::string& overridePath) noexcept {
    try {
        const JobNotes base = bundledPath ? load(*bundledPath) : JobNotes{};
        return base.overriddenBy(load(overridePath));
    } catch (...) {
        return JobNotes{};
    }
}

std::string JobNotesFile::overridePath(std::string_view supportDir) {
    return SupportLayout(std::string(supportDir)).jobNotesFile();
}

}  // namespace marnow
