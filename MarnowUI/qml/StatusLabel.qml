import QtQuick
import QtQuick.Controls
import Marnow.UI

// A job's status: a dot coloured by its kind and the status word. Hovering
// shows the row's problem when it has one, else what the status stands for
// (statusDetail: what a start waits for, the last skipped start, what waits
// for approval), else the status.
Row {
    id: root

    required property string status
    required property string statusKind
    required property string problem
    property string statusDetail: ""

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
             : root.statusKind === "approval" ? Theme.indigo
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
    readonly property string hoverText: problem.length > 0 ? problem
                                      : statusDetail.length > 0 ? statusDetail : status
    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "statusTip"
        visible: hover.hovered
        text: root.hoverText
    }
}
