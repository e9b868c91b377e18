// The app's QML shows text from outside (job files, paths, branch names,
// messages quoting them) as plain text: the source check of
// tests/ui/support/QmlTextCheck.hpp over every QML file of the app, and the
// check itself over small sources that break each rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/support/QmlTextCheck.hpp"

namespace marnow::ui::test {
namespace {

TEST(QmlPlainTextTest, EveryQmlFileOfTheAppShowsTextPlainly) {
    const std::vector<std::string> findings =
        qmlTextFindingsIn({std::string(MARNOW_SOURCE_DIR) + "/MarnowUI/qml",
                           std::string(MARNOW_SOURCE_DIR) + "/programs/Marnow"});
    std::string all;
    for (const std::string& finding : findings) {
        all += finding + "\n";
    }
    EXPECT_TRUE(findings.empty()) << all;
}

TEST(QmlPlainTextTest, TheCheckFindsEachWayToFormatText) {
    struct Case {
        const char* source;
        std::vector<std::string> findings;
    };
    const Case cases[] = {
        // Text elements need plain text, whatever they show.
        {"Item {\n  Label {\n    text: root.note\n  }\n}\n",
         {"V.qml:2: Label without textFormat: Text.PlainText"}},
        {"Item {\n  contentItem: Text { text: x }\n}\n",
         {"V.qml:2: Text without textFormat: Text.PlainText"}},
        {"TextEdit {\n  textFormat: TextEdit.RichText\n}\n",
         {"V.qml:1: TextEdit with textFormat: TextEdit.RichText"}},
        {"TextArea {\n  text: a\n}\n", {"V.qml:1: TextArea without textFormat: Text.PlainText"}},
        // A nested element's format is its own.
        {"Label {\n  textFormat: Text.PlainText\n  Text {\n    text: \"a\"\n  }\n}\n",
         {"V.qml:3: Text without textFormat: Text.PlainText"}},
        // Tool tips: attached, or an element of their own.
        {"Item {\n  ToolTip.visible: hover.hovered\n  ToolTip.text: note\n}\n",
         {"V.qml:2: attached ToolTip.visible (the shared tool tip formats its text): use PlainToolTip",
          "V.qml:3: attached ToolTip.text (the shared tool tip formats its text): use PlainToolTip"}},
        {"Item {\n  onClicked: ToolTip.show(note)\n}\n",
         {"V.qml:2: attached ToolTip.show (the shared tool tip formats its text): use PlainToolTip"}},
        {"Item {\n  T.ToolTip {\n    text: note\n  }\n}\n",
         {"V.qml:2: ToolTip element (formats its text): use PlainToolTip"}},
        // Titles.
        {"Dialog {\n  title: sheets.alertTitle\n}\n",
         {"V.qml:1: Dialog element (formats its title): use PlainDialog"}},
        {"GroupBox {\n  title: t\n}\n",
         {"V.qml:1: GroupBox without a label of its own (the style's formats its title)"}},
        // Buttons, boxes, switches, delegates and menu items show their text
        // through the style's label: a text from an expression needs a
        // contentItem of its own; Actions and menu titles need fixed texts.
        {"Button {\n  text: root.session.approveText\n}\n",
         {"V.qml:1: Button with text from an expression (its label formats it): give it a contentItem of "
          "plain text"}},
        {"Item {\n  CheckBox { text: modelData }\n  Switch {\n    text: \"On \" + name\n  }\n}\n",
         {"V.qml:2: CheckBox with text from an expression (its label formats it): give it a contentItem of "
          "plain text",
          "V.qml:3: Switch with text from an expression (its label formats it): give it a contentItem of "
          "plain text"}},
        {"Menu {\n  title: app.name\n  MenuItem {\n    text: job.label\n  }\n  Action { text: x }\n}\n",
         {"V.qml:3: MenuItem with text from an expression (its label formats it): give it a contentItem of "
          "plain text",
          "V.qml:6: Action with a text from an expression (the menu formats it)",
          "V.qml:1: Menu with a title from an expression (the menu formats it)"}},
        {"ToolButton {\n  text: (a ? \"x\" : y) + \"z\"\n}\n",
         {"V.qml:1: ToolButton with text from an expression (its label formats it): give it a contentItem of "
          "plain text"}},
        {"ComboBox {\n  model: names\n}\n",
         {"V.qml:1: ComboBox without a delegate of its own (the style's formats its items)"}},
        // Fixed texts, a plain contentItem, an icon alone and a delegate of
        // its own are fine.
        {"Item {\n  Button { text: \"Save\" }\n  Button { text: done ? \"Done\" : \"Cancel\" }\n"
         "  Button { text: (\"Add \" + \"one\") }\n  MenuItem { text: \"Script\u2026\" }\n"
         "  Menu { title: \"Marnow\" }\n  Action { text: \"Quit\" }\n}\n",
         {}},
        {"Button {\n  text: root.title\n  contentItem: PlainButtonContent { control: b }\n}\n", {}},
        {"ToolButton {\n  display: AbstractButton.IconOnly\n  text: label\n}\n", {}},
        {"ComboBox {\n  id: c\n  delegate: PlainComboDelegate { comboBox: c }\n}\n", {}},
        // What is fine: plain formats (also after a comment), a GroupBox with its
        // own label, words in comments and strings, bindings that only name a
        // type's word.
        {"Label {\n  text: a\n  textFormat: Text.PlainText // shown as it stands\n}\n", {}},
        {"GroupBox {\n  label: Label { textFormat: Text.PlainText }\n}\n", {}},
        {"// Label { ToolTip.text: x }\nItem {\n  /* Dialog { } */\n  property string s: \"Text { "
         "ToolTip.text\"\n}\n",
         {}},
        {"PlainToolTip {\n  text: root.note\n}\n", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qmlTextFindings("V.qml", c.source), c.findings) << c.source;
    }
    // Only the components made for it hold a ToolTip or a Dialog.
    EXPECT_TRUE(qmlTextFindings("PlainToolTip.qml",
                                "ToolTip {\n contentItem: Text {\n textFormat: Text.PlainText\n }\n}\n")
                    .empty());
    EXPECT_TRUE(qmlTextFindings("PlainDialog.qml", "Dialog {\n}\n").empty());
}

}  // namespace
}  // namespace marnow::ui::test
