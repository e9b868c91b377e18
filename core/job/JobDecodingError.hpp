// JobDecodingError: why a JSON value could not be read as a job-model value
// (a job file, one of its records or enumerations, or a validation issue).
//
// It is the job model's counterpart of a JSON decoder's error: a kind, the
// path of the offending member in the job file's path notation
// ("triggers.calendar[0].minute", "env.API_TOKEN", empty for the value
// itself) and a one-line description of what was wrong. message() adds what
// was not done: "cannot read the job file: triggers.interval: expected an
// integer, found 1.5".
//
// A plain value; safe to copy and to read from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace marnow {

class JobDecodingError : public std::exception {
  public:
    enum class Kind {
        dataCorrupted,  // the value has the right JSON type but is not acceptable (an unknown mode word)
        typeMismatch,   // the value has the wrong JSON type (a string where an integer belongs)
        keyNotFound,    // a required member is missing
        valueNotFound,  // a required value is null
    };

    // `subject` names what was being read ("the job file", "a validation
    // issue"); the public readers set it, so callers need not.
    JobDecodingError(Kind kind, std::string path, std::string description,
                     std::string_view subject = "a job value");

    Kind kind() const noexcept { return kind_; }
    // Where the fault lies, in the job file's path notation; empty when the
    // value being read is itself wrong.
    const std::string& path() const noexcept { return path_; }
    // What was wrong, without the path ("unknown keepAlive mode Always").
    const std::string& description() const noexcept { return description_; }
    // The path, a colon and the description; the description alone when the
    // path is empty.
    std::string locatedDescription() const;
    // "cannot read " + subject + ": " + locatedDescription().
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The same error about another subject ("the job file").
    JobDecodingError withSubject(std::string_view subject) const;

    friend bool operator==(const JobDecodingError& a, const JobDecodingError& b) noexcept {
        return a.kind_ == b.kind_ && a.path_ == b.path_ && a.description_ == b.description_;
    }

  private:
    Kind kind_;
    std::string path_;
    std::string description_;
    std::string message_;
};

}  // namespace marnow
