import QtQuick
import QtQuick.Controls
import Marnow.UI

// A job's status: a dot coloured by its kind and the status word. Hovering
// shows the row's problem when it has one, else the status.
Row {
    id: root

    required property string status
    required property string statusKind
    required property string problem

    spacing: 6

    Rectangle {
        objectName: "statusDot"
        anchors.verticalCenter: parent.verticalCenter
        width: 8
        height: 8
        radius: 4
        color: root.statusKind === "good" ? Theme.green
             : root.statusKind === "warning" ? Theme.orange
             : root.statusKind === "error" ? Theme.red
             : Theme.secondary
    }
    Label {
        objectName: "statusText"
        anchors.verticalCenter: parent.verticalCenter
        font: Theme.callout
        textFormat: Text.PlainText
        maximumLineCount: 1
        elide: Text.ElideRight
        width: Math.min(implicitWidth, root.width - 14)
        text: root.status
    }
    readonly property string hoverText: problem.length > 0 ? problem : status
    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "statusTip"
        visible: hover.hovered
        text: root.hoverText
    }
}
