// JobDefinitionError: why a job file's bytes were not accepted as a job:
// `tooLarge` (more than JobDefinition::maxFileBytes; nothing was parsed) or
// `invalid` (the job decoded but validation found errors; it carries those
// error issues only, in validation order).
//
// Bytes that are not the JSON of a job fail with JobDecodingError instead.
// Both derive from std::exception, and what() says what was not done.
//
// A plain value; safe to copy and to read from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "core/job/ValidationIssue.hpp"

namespace marnow {

class JobDefinitionError : public std::exception {
  public:
    enum class Kind { tooLarge, invalid };

    static JobDefinitionError tooLarge(std::size_t bytes);
    static JobDefinitionError invalid(std::vector<ValidationIssue> issues);

    Kind kind() const noexcept { return kind_; }
    // The data's size for tooLarge; 0 for invalid.
    std::size_t bytes() const noexcept { return bytes_; }
    // The error issues for invalid; empty for tooLarge.
    const std::vector<ValidationIssue>& issues() const noexcept { return issues_; }

    // "the job file is larger than 1 MiB (1048577 bytes); it was not read", or
    // "the job file is invalid (label: must be ...; argv: ...); it was not
    // accepted".
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Same case and equal payloads.
    friend bool operator==(const JobDefinitionError& a, const JobDefinitionError& b) {
        return a.kind_ == b.kind_ && a.bytes_ == b.bytes_ && a.issues_ == b.issues_;
    }

  private:
    JobDefinitionError(Kind kind, std::size_t bytes, std::vector<ValidationIssue> issues);

    Kind kind_;
    std::size_t bytes_;
    std::vector<ValidationIssue> issues_;
    std::string message_;
};

}  // namespace marnow
