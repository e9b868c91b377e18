// StateLabel: the rule a job label must pass before any runtime-state path is
// built from it (state/<label>.json, state/spawn/<label>.json): 1 to 200
// bytes, no leading dot, no two dots in a row, and only A-Z, a-z, 0-9, dot,
// underscore and hyphen. So a label can never name a folder, climb out of one
// or hide a file.
//
// The launcher, the exec shim and the spawn record check labels with it.
//
// Pure; thread-safe.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace marnow {

// A label that the state files refuse; label() is the label as given.
class InvalidLabelError : public std::exception {
  public:
    explicit InvalidLabelError(std::string label);
    const std::string& label() const noexcept { return label_; }
    // invalidLabel("<label>")
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const InvalidLabelError& other) const noexcept { return label_ == other.label_; }

  private:
    std::string label_;
    std::string description_;
};

bool isValidStateLabel(std::string_view label) noexcept;

// Throws InvalidLabelError unless isValidStateLabel(label).
void validateStateLabel(std::string_view label);

}  // namespace marnow
