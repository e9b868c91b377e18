import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T

// The content of a button whose text is not a fixed text: its icon, when it
// has one, and its text shown as it stands (the style's label formats rich
// text). `control` is the button; its font, spacing and palette apply.
Item {
    id: root

    required property T.AbstractButton control

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row
        anchors.centerIn: parent
        spacing: root.control.spacing

        Image {
            anchors.verticalCenter: parent.verticalCenter
            visible: String(root.control.icon.source).length > 0
            source: root.control.icon.source
            sourceSize.width: root.control.icon.width
            sourceSize.height: root.control.icon.height
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: root.control.text
            textFormat: Text.PlainText
            font: root.control.font
            color: root.control.palette.buttonText
        }
    }
}
