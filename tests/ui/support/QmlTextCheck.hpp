// A check over the app's QML sources for text that Qt would show as rich
// text. Qt Quick's Text, Label, TextEdit and TextArea format their text
// automatically (Text.AutoText) unless told otherwise, and so does the
// style's shared tool tip (the attached ToolTip.text), a Dialog's title, a
// GroupBox's title, the label of every button, check box, switch, delegate
// and menu item (and of an Action shown in one), a Menu's title and the
// items a ComboBox lists. Text from a job file, a path or a branch name
// holding "<b>" or "<img src=…>" would then be formatted, hidden or fetched
// instead of shown as it stands. The app's rules, one finding each:
//
//   - every Text, Label, TextEdit and TextArea says textFormat:
//     Text.PlainText (TextEdit.PlainText) among its own bindings;
//   - no attached ToolTip (ToolTip.text, ToolTip.visible, ToolTip.show …)
//     and no ToolTip element except the one inside PlainToolTip.qml: hover
//     texts are PlainToolTips;
//   - no Dialog element except the one inside PlainDialog.qml;
//   - every GroupBox gives its own label;
//   - a Button, ToolButton, RoundButton, DelayButton, TabButton, CheckBox,
//     Switch, RadioButton, MenuItem, MenuBarItem, ItemDelegate,
//     CheckDelegate, SwitchDelegate or RadioDelegate whose text is not a
//     fixed text gives its own contentItem (checked by the rules above) or
//     shows its icon only (display: AbstractButton.IconOnly); an Action's
//     text and a Menu's title are fixed texts. A fixed text is made of
//     string literals joined by "+", or a condition choosing between fixed
//     texts (a ? "On" : "Off"), on the binding's line;
//   - every ComboBox gives its own delegate.
//
// Findings read "<file>:<line>: <what>". Comments and string literals are
// skipped; a type is matched by its last name (T.ToolTip is a ToolTip).
// Pure text scanning: it does not load QML.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marnow::ui::test {

std::vector<std::string> qmlTextFindings(std::string_view fileName, std::string_view source);

// The findings of every *.qml file directly in the folders, in name order.
std::vector<std::string> qmlTextFindingsIn(const std::vector<std::string>& folders);

}  // namespace marnow::ui::test
