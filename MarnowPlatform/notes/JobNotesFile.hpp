// Reading the "job-notes.json" files: the one shipped among the app's
// resources and the user's override in the support directory.
//
// A file is read whole, without a size limit, from a regular file (a symbolic
// link to one is followed). Anything else at the path, such as a folder or a
// FIFO, counts as unreadable and is never waited on.
//
// `load` and `merged` never fail: a missing, unreadable or undecodable file
// contributes no notes and is not reported. Callers that want to say why a
// file was ignored use `read`.
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/notes/JobNotes.hpp"

namespace marnow {

class JobNotesFile {
  public:
    JobNotesFile() = delete;

    // The name of both files.
    static constexpr std::string_view kFileName = "job-notes.json";

    // What reading one file gave: the notes (ok), or why there are none.
    struct ReadResult {
        enum class Status { ok, missing, unreadable, corrupt };
        Status status = Status::missing;
        JobNotes notes;       // empty unless ok
        std::string message;  // for unreadable and corrupt: the path and what was wrong
    };

    // Reads and decodes the file at `path`.
    static ReadResult read(const std::string& path);

    // The notes of the file at `path`; empty when the file is missing,
    // unreadable or cannot be decoded.
    static JobNotes load(const std::string& path) noexcept;

    // The shipped notes (`bundledPath`, when there is one) with every note of
    // the override file (`overridePath`) put in place of the shipped note of
    // the same label, whole. A missing or broken override leaves the shipped
    // notes in force; a broken shipped file leaves only the override's notes.
    static JobNotes merged(const std::optional<std::string>& bundledPath,
                           const std::string& overridePath) noexcept;

    // The user's override file in a support directory.
    static std::string overridePath(std::string_view supportDir);
};

}  // namespace marnow
