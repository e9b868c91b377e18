#include "core/store/JobStoreError.hpp"

namespace marnow {

std::string_view jobStoreErrorKindName(JobStoreError::Kind kind) noexcept {
    switch (kind) {
        case JobStoreError::Kind::notFound:
            return "notFound";
        case JobStoreError::Kind::exists:
            return "exists";
        case JobStoreError::Kind::invalid:
            return "invalid";
        case JobStoreError::Kind::io:
            return "io";
        case JobStoreError::Kind::conflict:
            return "conflict";
        case JobStoreError::Kind::unapproved:
            return "unapproved";
    }
    return "io";
}

JobStoreError::JobStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    described_ = std::string(jobStoreErrorKindName(kind_)) + ": " + text_;
}

JobStoreError::JobStoreError(std::vector<std::string> lines)
    : kind_(Kind::invalid), lines_(std::move(lines)) {
    described_ = "invalid:";
    for (const auto& line : lines_) {
        described_ += ' ';
        described_ += line;
    }
}

}  // namespace marnow
