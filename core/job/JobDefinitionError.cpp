/*
 * Builds the two kinds of job-file error through a shared private constructor, which composes the
 * whole message up front so that what() can hand out a pointer into stored text.
 */
#include "core/job/JobDefinitionError.hpp"

#include <utility>

#include "core/job/JobDefinition.hpp"

namespace marnow {

JobDefinitionError::JobDefinitionError(Kind kind, std::size_t bytes, std::vector<ValidationIssue> issues)
    : kind_(kind), bytes_(bytes), issues_(std::move(issues)) {
    if (kind_ == Kind::tooLarge) {
        message_ = "the job file is larger than 1 MiB (" + std::to_string(bytes_) + " bytes; the limit is " +
                   std::to_string(JobDefinition::maxFileBytes) + "); it was not read";
        return;
    }
    // Reads issues_, not the parameter, which has already been moved from. Two issues are joined
    // as "first; second", with no separator after the last.
    message_ = "the job file is invalid (";
    for (std::size_t i = 0; i < issues_.size(); ++i) {
        if (i > 0) {
            message_ += "; ";
        }
        message_ += issues_[i].summary();
    }
    message_ += "); it was not accepted";
}

JobDefinitionError JobDefinitionError::tooLarge(std::size_t bytes) {
    return JobDefinitionError(Kind::tooLarge, bytes, {});
}

JobDefinitionError JobDefinitionError::invalid(std::vector<ValidationIssue> issues) {
    return JobDefinitionError(Kind::invalid, 0, std::move(issues));
}

}  // namespace marnow
