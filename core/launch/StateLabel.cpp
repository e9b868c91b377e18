/*
 * Decides whether a label may become part of a state file name, and builds the error text for one
 * that may not. validateStateLabel() is the throwing form of isValidStateLabel(), so both apply
 * the same rule.
 */
#include "core/launch/StateLabel.hpp"

#include "core/json/JSON.hpp"

namespace marnow {

namespace {

constexpr std::size_t kMaxLabelBytes = 200;

bool allowed(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::string describe(std::string_view label) {
    std::string text = "invalidLabel(";
    json::appendQuoted(text, label);
    text += ")";
    return text;
}

}  // namespace

// describe() reads the member label_, since the parameter has already been moved from.
InvalidLabelError::InvalidLabelError(std::string label)
    : label_(std::move(label)), description_(describe(label_)) {}

bool isValidStateLabel(std::string_view label) noexcept {
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '.') {
        return false;
    }
    // Starts as NUL so that the first character never counts as a second dot.
    char previous = '\0';
    for (const char c : label) {
        if (!allowed(c) || (c == '.' && previous == '.')) {
            return false;
        }
        previous = c;
    }
    return true;
}

void validateStateLabel(std::string_view label) {
    if (!isValidStateLabel(label)) {
        throw InvalidLabelError(std::string(label));
    }
}

}  // namespace marnow
