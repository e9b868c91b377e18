#include "MarnowPlatform/notes/JobNotesFile.hpp"

#include <cstring>
#include <limits>

#include "MarnowPlatform/fs/ReadFile.hpp"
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
    // A FIFO put at the path never holds the caller: it is refused as not a
    // regular file.
    FileRead file = readRegularFile(path, std::numeric_limits<std::size_t>::max());
    if (file.error) {
        if (file.error->missing()) {
            return ReadResult{};
        }
        if (file.error->problem == FileProblem::notRegularFile) {
            return unreadable(path, "not a regular file");
        }
        return unreadable(path, std::strerror(file.error->error));
    }
    const std::string& bytes = file.bytes;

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
