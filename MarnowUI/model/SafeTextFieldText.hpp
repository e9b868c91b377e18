// SafeTextFieldText: when an editor's text field may show its value for
// editing, and what it shows instead. A value that escaping to one line
// would change (a tab, a line feed, a control, format or other invisible
// character) is not offered for editing: the field shows the escaped text,
// read only, cut at 120 characters ("…" after the first 119), so the owner
// sees exactly what the job file holds and changes it by removing its row.
//
//   readOnlyForm("/tmp/x")      none (edit it)
//   readOnlyForm("/tmp\tx")     "/tmp\\tx"
//
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace marnow::ui {

struct SafeTextFieldText {
    SafeTextFieldText() = delete;

    static constexpr std::size_t maxShown = 120;
    static constexpr std::string_view hiddenCharactersTip =
        "This value holds hidden or control characters, shown escaped. Remove the row to change it.";

    // The read-only text for a value that cannot be edited in place; none
    // for a value the field may edit.
    static std::optional<std::string> readOnlyForm(std::string_view value);
    // The read-only form's accessibility label.
    static std::string readOnlyAccessibleName(std::string_view label, std::string_view shown);
};

}  // namespace marnow::ui
