import QtQuick
import QtQuick.Controls
import Marnow.UI

// A text field for a value typed by the owner (a path, a job label). A value
// that holds hidden or control characters (a tab, a line feed, a format
// character) is never offered for editing: the field then shows it escaped,
// read only, in orange, and the owner changes it by removing its row.
//
// `text` is the value shown; every keystroke is reported through edited(),
// and the owner of the value writes it back into `text`.
FocusScope {
    id: root

    property string placeholder
    property string text
    property string label
    signal edited(string text)

    // "" while the value may be edited.
    readonly property string readOnlyText: SafeTextFieldSupport.readOnlyForm(root.text)
    readonly property bool editable: readOnlyText.length === 0

    implicitWidth: editable ? field.implicitWidth : shown.implicitWidth
    implicitHeight: field.implicitHeight

    TextField {
        id: field
        objectName: "safeTextFieldEditor"
        anchors.fill: parent
        visible: root.editable
        focus: root.editable
        text: root.text
        placeholderText: root.placeholder
        font: Theme.monoCallout
        selectByMouse: true
        Accessible.name: root.label
        onTextEdited: root.edited(text)
    }

    Label {
        id: shown
        objectName: "safeTextFieldShown"
        anchors.fill: parent
        visible: !root.editable
        text: root.readOnlyText
        font: Theme.monoCallout
        color: Theme.orange
        elide: Text.ElideMiddle
        maximumLineCount: 1
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: SafeTextFieldSupport.readOnlyAccessibleName(root.label, root.readOnlyText)
        HoverHandler { id: readOnlyHover }
        PlainToolTip {
            visible: readOnlyHover.hovered
            text: SafeTextFieldSupport.hiddenCharactersTip
        }
    }
}
