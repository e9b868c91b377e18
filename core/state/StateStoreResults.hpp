// What the state store hands back besides the records themselves, and the
// rule for every file name made from a job label.
//
// validateStateLabel: 1 to 200 bytes, no leading dot, no "..", and only
// ASCII letters, digits, '.', '_' and '-'. The state store, the launcher,
// the spawn record, the exec shim and the helper all apply it before they
// build a path from a label. StateStoreError's text form is
// `invalidLabel("<label>")`.
//
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/JobRuntimeState.hpp"
#include "core/state/RunRecord.hpp"

namespace marnow {

class StateStoreError : public std::exception {
  public:
    enum class Case { invalidLabel };

    static StateStoreError invalidLabel(std::string label) { return StateStoreError(std::move(label)); }

    Case kind() const noexcept { return Case::invalidLabel; }
    const std::string& label() const noexcept { return label_; }
    // invalidLabel("a b")
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const StateStoreError& a, const StateStoreError& b) noexcept {
        return a.label_ == b.label_;
    }

  private:
    explicit StateStoreError(std::string label)
        : label_(std::move(label)), text_("invalidLabel(\"" + label_ + "\")") {}
    std::string label_;
    std::string text_;
};

// True when the label may name a file.
bool isValidStateLabel(std::string_view label) noexcept;
// Returns normally, or throws StateStoreError::invalidLabel.
void validateStateLabel(std::string_view label);

// A state file set aside while loading.
struct QuarantinedState {
    // The name inside state/: the label followed by ".json".
    std::string fileName;
    std::string reason;
    // Where it was moved; absent when the move failed.
    std::optional<std::string> movedTo;

    friend bool operator==(const QuarantinedState&, const QuarantinedState&) = default;
};

struct StateLoadReport {
    // In ascending order of file name.
    std::vector<JobRuntimeState> states;
    std::vector<QuarantinedState> quarantined;
    std::int64_t strayTempFilesRemoved = 0;

    friend bool operator==(const StateLoadReport&, const StateLoadReport&) = default;
};

struct RunsReadResult {
    // In file order.
    std::vector<RunRecord> records;
    std::int64_t malformedLines = 0;

    friend bool operator==(const RunsReadResult&, const RunsReadResult&) = default;
};

}  // namespace marnow
