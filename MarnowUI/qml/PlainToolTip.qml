import QtQuick
import QtQuick.Controls

// The app's hover text: the style's tool tip with its text shown as plain
// text, so a job file's notes, a path or a branch name holding markup
// ("<b>", "<img src=…>") shows its literal characters and nothing is
// formatted, hidden or fetched. Every hover text of the app is one of these,
// declared inside the item it explains:
//
//     PlainToolTip { visible: hover.hovered; text: root.note }
//
// (The attached ToolTip.text shares one tool tip that formats its text
// automatically; it is never used.)
ToolTip {
    id: root

    contentItem: Text {
        objectName: "plainToolTipText"
        text: root.text
        font: root.font
        wrapMode: Text.Wrap
        color: root.palette.toolTipText
        textFormat: Text.PlainText
    }
}
