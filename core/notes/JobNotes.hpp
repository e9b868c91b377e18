// Job notes: a friendly display name and a recommended way of running for
// jobs we know, keyed by job label.
//
// The app reads two files of the same form, both named "job-notes.json": one
// shipped among its resources and an override the user may write in the
// support directory (MarnowPlatform/notes/JobNotesFile.hpp reads and merges
// them). The job list shows a job under its note's display name, or under a
// name made from its label, with the note's summary, recommendation and reason
// as its description.
//
// File form: one JSON object whose member names are job labels and whose
// values are notes:
//
//     {"com.example.nightly-backup": {"displayName": "Nightly backup",
//       "summary": "...", "recommendedMode": "calendar",
//       "calendar": "every night at 02:00", "reason": "..."}}
//
// `summary`, `recommendedMode` and `reason` are required strings;
// `displayName` and `calendar` optional strings, `recommendedInterval` an
// optional integer of seconds. A missing optional member or a null gives an
// absent value; members with other names are ignored. Any one bad note makes
// the whole file undecodable.
//
// Plain values and pure functions: safe from any thread as long as one value
// is not changed while another thread reads it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/JSONValue.hpp"

namespace marnow {

// One job's note. Two notes are equal when all six fields are equal.
struct JobNote {
    // The name to show for the job.
    std::optional<std::string> displayName;
    // One line on what the job does.
    std::string summary;
    // How the job is best run. The app recognises "continuous", "interval",
    // "calendar" and "manual" and shows no recommendation for other values,
    // which are kept as they are.
    std::string recommendedMode;
    // The recommended interval in seconds, used with "interval".
    std::optional<std::int64_t> recommendedInterval;
    // A text describing the recommended times, used with "calendar".
    std::optional<std::string> calendar;
    // Why that way of running is recommended.
    std::string reason;

    friend bool operator==(const JobNote&, const JobNote&) = default;

    // The note as a JSON object; absent optional fields are left out.
    JSONValue toJSON() const;
};

// Why a job-notes text could not be decoded. `message()` says what was wrong
// and that no notes were read from it.
class JobNotesError : public std::exception {
  public:
    enum class Kind {
        notJSON,      // the text is not JSON (or not UTF-8)
        notAnObject,  // the top level is not an object
        invalidNote,  // a member is not a valid note
    };

    JobNotesError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    Kind kind_;
    std::string message_;
};

struct JobNotes {
    // Notes by job label.
    std::map<std::string, JobNote, std::less<>> entries;

    friend bool operator==(const JobNotes&, const JobNotes&) = default;

    // Decodes the file form. Throws JobNotesError when the text is not JSON,
    // not an object, or any member is not a valid note; nothing is returned
    // then, not even the good notes.
    static JobNotes decode(std::string_view bytes);

    // The file form: pretty-printed with sorted keys and a final line feed.
    std::string encode() const;

    // These notes with every label of `override` replaced by the override's
    // note as a whole (fields are not merged one by one); labels only here
    // keep their notes.
    JobNotes overriddenBy(const JobNotes& override) const;

    // The note of `label`, or nullptr.
    const JobNote* find(std::string_view label) const noexcept;

    // displayName(label, find(label)).
    std::string displayName(std::string_view label) const;

    // The name to show for a job: the note's display name with white space
    // and line breaks trimmed from both ends when anything remains, else
    // fallbackName(label). `note` may be null.
    static std::string displayName(std::string_view label, const JobNote* note);

    // A name made from a label: split at dots (empty pieces dropped), drop the
    // first two pieces when there are more than two (the owner part of a
    // reverse-DNS label), split the rest into words at blanks, hyphens and
    // underscores, upper-case the first character (grapheme) of each word by
    // the Unicode case mapping and join the words with single blanks. With no
    // word at all, the label itself.
    //   com.example.nightly-backup -> Nightly Backup
    //   daily-reportMaker          -> Daily ReportMaker
    static std::string fallbackName(std::string_view label);
};

}  // namespace marnow
