import QtQuick
import QtQuick.Controls

// One chip of a calendar row's day picker: `title` on a capsule `chipWidth`
// wide, filled with the accent colour while `selected`. Pressing it only
// reports (clicked); the row decides what is selected.
Button {
    id: root

    property string title
    property string name
    property real chipWidth: 26
    property bool selected: false

    flat: true
    padding: 0
    implicitWidth: chipWidth
    implicitHeight: 24
    text: title
    Accessible.name: name
    Accessible.selectable: true
    Accessible.selected: selected

    contentItem: Text {
        text: root.title
        textFormat: Text.PlainText
        font: Theme.captionSemibold
        color: root.selected ? "#ffffff" : Theme.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: root.chipWidth
        implicitHeight: 24
        radius: height / 2
        color: root.selected ? Theme.accent : Qt.rgba(0, 0, 0, 0.55 * 0.18)
        opacity: root.down ? 0.8 : 1
    }
}
