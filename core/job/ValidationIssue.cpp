/*
 * Picks the errors out of a list of validation issues, either copied in list order or as a
 * yes-or-no answer that stops at the first match; an empty list gives an empty vector or false.
 */
#include "core/job/ValidationIssue.hpp"

#include <algorithm>

namespace marnow {

std::vector<ValidationIssue> ValidationIssue::errors(const std::vector<ValidationIssue>& issues) {
    std::vector<ValidationIssue> out;
    std::copy_if(issues.begin(), issues.end(), std::back_inserter(out),
                 [](const ValidationIssue& issue) { return issue.isError(); });
    return out;
}

bool ValidationIssue::containsError(const std::vector<ValidationIssue>& issues) noexcept {
    return std::any_of(issues.begin(), issues.end(),
                       [](const ValidationIssue& issue) { return issue.isError(); });
}

}  // namespace marnow
