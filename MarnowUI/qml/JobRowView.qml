import QtQuick
import QtQuick.Controls
import Marnow.UI

// One job as a line of the job list: title and label, note (with, on a
// second line, why the job does not simply run as scheduled: what a start
// waits for, the last skipped start and its remedy, what waits for
// approval, the file's problem), frequency control, "Continuously" and
// "Off", next run, status, and the icons that
// open the schedule editor, the script editor and the runs and log (each
// only when the window can open it; the same three in the context menu). A
// row whose file waits for the owner's approval offers "Review and
// Approve…" in place of its frequency slider (and in the context menu) when
// the window can ask for approvals, beside the schedule that runs
// meanwhile (the approved version's, or for a new file its own).
// The row decides nothing: its controls are enabled from the row's flags and
// `busy`, and every action is a signal the window turns into a model
// operation. The checkboxes only report a click: they show the new state
// once the model publishes it.
Item {
    id: root

    // The row's values (the model's roles).
    required property string label
    required property string name
    required property string title
    required property string note
    required property string noteDetail
    required property string mode
    required property int stepIndex
    required property string frequencyText
    required property string frequencyIdentity
    required property bool offStep
    required property string status
    required property string statusKind
    required property string problem
    required property string statusDetail
    // Why the job does not simply run as scheduled; "" for nothing.
    required property string reason
    required property string nextRun
    required property bool editable
    required property bool sliderEnabled
    required property bool continuouslyEnabled
    required property bool isContinuous
    required property bool offEnabled
    required property bool isOff
    required property bool awaitsApproval

    property bool busy: false
    // Whether the window can show the approval sheet.
    property bool canApprove: false
    property bool measure: false
    property bool hasSchedule: false
    property bool hasScript: false
    property bool hasLog: false

    signal stepChosen(int index)
    signal continuouslyToggled(bool on)
    signal offToggled(bool off)
    signal editSchedule()
    signal openScript()
    signal openLog()
    signal reviewAndApprove()

    readonly property bool calendarLike: mode === "calendar" || mode === "conditional"
    readonly property bool offersApproval: awaitsApproval && canApprove
    // The seven measured cells, in column order.
    readonly property var cells: [nameCell, noteCell, frequencyCell, continuouslyCell, offCell, nextRunCell,
                                  statusCell]

    // At least a line's height; a row that says why a start waits or was
    // skipped grows with that text, remedy included.
    implicitHeight: Math.max(JobLayout.rowHeight, noteColumn.implicitHeight + 8)
    Accessible.role: Accessible.Row
    Accessible.name: title

    Row {
        id: line
        anchors.fill: parent
        anchors.leftMargin: JobLayout.sidePadding
        anchors.rightMargin: JobLayout.sidePadding
        spacing: JobLayout.spacing

        readonly property real fixedWidth: JobLayout.name + JobLayout.frequency + JobLayout.continuously
            + JobLayout.off + JobLayout.nextRun + JobLayout.status
            + JobLayout.edit * ((root.hasSchedule ? 1 : 0) + (root.hasScript ? 1 : 0) + (root.hasLog ? 1 : 0))
        readonly property int cellCount: 7 + (root.hasSchedule ? 1 : 0) + (root.hasScript ? 1 : 0)
            + (root.hasLog ? 1 : 0)

        Item {
            id: nameCell
            objectName: "cell.name"
            width: JobLayout.name
            height: parent.height
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                spacing: 1
                Label {
                    objectName: "titleText"
                    width: parent.width
                    font: Theme.headline
                    textFormat: Text.PlainText
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    text: root.title
                }
                Label {
                    objectName: "nameText"
                    width: parent.width
                    font.family: Theme.monoFamily
                    font.pixelSize: Theme.caption.pixelSize
                    color: Theme.secondary
                    textFormat: Text.PlainText
                    maximumLineCount: 1
                    elide: Text.ElideMiddle
                    text: root.name
                }
            }
            HoverHandler { id: nameHover }
            PlainToolTip {
                objectName: "nameTip"
                visible: nameHover.hovered
                text: root.name
            }
        }
        Item {
            id: noteCell
            objectName: "cell.note"
            width: Math.max(0, line.width - line.fixedWidth - line.spacing * (line.cellCount - 1))
            height: parent.height
            Column {
                id: noteColumn
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                spacing: 1
                Label {
                    objectName: "noteText"
                    // A row with only a reason shows that reason alone.
                    visible: text.length > 0 || root.reason.length === 0
                    width: parent.width
                    font: Theme.callout
                    color: Theme.secondary
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: root.reason.length > 0 ? 1 : 2
                    elide: Text.ElideRight
                    text: root.note
                }
                // The reason in the row's own text, not only on hover.
                Label {
                    objectName: "reasonText"
                    visible: root.reason.length > 0
                    width: parent.width
                    font: Theme.subheadline
                    color: root.statusKind === "error" ? Theme.red
                         : root.statusKind === "approval" ? Theme.indigo
                         : root.statusKind === "warning" ? Theme.orange
                         : Theme.secondary
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 6
                    elide: Text.ElideRight
                    text: root.reason
                }
            }
            HoverHandler { id: noteHover }
            PlainToolTip {
                objectName: "noteTip"
                visible: noteHover.hovered && (root.noteDetail.length > 0 || root.reason.length > 0)
                text: root.reason.length > 0 && root.noteDetail.length > 0 ? root.noteDetail + "\n" + root.reason
                    : root.reason.length > 0 ? root.reason : root.noteDetail
            }
        }
        Item {
            id: frequencyCell
            objectName: "cell.frequency"
            width: JobLayout.frequency
            height: parent.height
            // A file that waits for approval is not what runs: its cell
            // offers the review instead of the slider.
            Row {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                spacing: 8
                visible: root.offersApproval
                Button {
                    id: approveButton
                    objectName: "reviewApproveButton"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.offersApproval
                    text: "Review and Approve…"
                    font: Theme.callout
                    enabled: !root.busy
                    Accessible.name: "Review and approve " + root.title
                    onClicked: root.reviewAndApprove()
                }
                Label {
                    objectName: "waitingFrequencyText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, parent.width - approveButton.width - parent.spacing)
                    font: Theme.monoCallout
                    color: Theme.secondary
                    textFormat: Text.PlainText
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    text: root.frequencyText
                    HoverHandler { id: waitingFrequencyHover }
                    PlainToolTip {
                        objectName: "waitingFrequencyTip"
                        visible: waitingFrequencyHover.hovered
                        text: root.statusDetail.length > 0 ? root.statusDetail : root.frequencyText
                    }
                }
            }
            FrequencyControl {
                id: frequency
                objectName: "frequencyControl"
                visible: !root.offersApproval
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                label: root.label
                title: root.title
                mode: root.mode
                stepIndex: root.stepIndex
                frequencyText: root.frequencyText
                frequencyIdentity: root.frequencyIdentity
                offStep: root.offStep
                sliderEnabled: root.sliderEnabled
                busy: root.busy
                onCommit: index => root.stepChosen(index)
            }
        }
        Item {
            id: continuouslyCell
            objectName: "cell.continuously"
            width: JobLayout.continuously
            height: parent.height
            CheckBox {
                id: continuouslyBox
                objectName: "continuouslyBox"
                anchors.verticalCenter: parent.verticalCenter
                padding: 0
                text: "Continuously"
                font: Theme.callout
                checked: root.isContinuous
                enabled: root.continuouslyEnabled && !root.busy
                onClicked: {
                    const on = checked
                    checked = Qt.binding(() => root.isContinuous)
                    root.continuouslyToggled(on)
                }
            }
        }
        Item {
            id: offCell
            objectName: "cell.off"
            width: JobLayout.off
            height: parent.height
            CheckBox {
                id: offBox
                objectName: "offBox"
                anchors.verticalCenter: parent.verticalCenter
                padding: 0
                text: "Off"
                font: Theme.callout
                checked: root.isOff
                enabled: root.offEnabled && !root.busy
                onClicked: {
                    const off = checked
                    checked = Qt.binding(() => root.isOff)
                    root.offToggled(off)
                }
            }
        }
        Item {
            id: nextRunCell
            objectName: "cell.nextRun"
            width: JobLayout.nextRun
            height: parent.height
            Label {
                objectName: "nextRunText"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                font: Theme.monoCallout
                textFormat: Text.PlainText
                maximumLineCount: 1
                elide: Text.ElideRight
                text: root.nextRun
            }
        }
        Item {
            id: statusCell
            objectName: "cell.status"
            width: JobLayout.status
            height: parent.height
            StatusLabel {
                objectName: "statusLabel"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                status: root.status
                statusKind: root.statusKind
                problem: root.problem
                statusDetail: root.statusDetail
            }
        }
        RowIconButton {
            objectName: "scheduleButton"
            height: line.height
            visible: root.hasSchedule
            symbol: "calendar.badge.clock"
            tint: root.calendarLike ? Theme.accent : Theme.secondary
            hoverText: root.calendarLike ? "Calendar times or conditions: edit the schedule" : "Edit schedule…"
            Accessible.name: "Edit schedule of " + root.title
            enabled: root.editable && !root.busy
            onClicked: root.editSchedule()
        }
        RowIconButton {
            objectName: "scriptButton"
            height: line.height
            visible: root.hasScript
            symbol: "doc.text"
            tint: Theme.secondary
            hoverText: "Script…"
            Accessible.name: "Script of " + root.title
            enabled: !root.busy
            onClicked: root.openScript()
        }
        RowIconButton {
            objectName: "logButton"
            height: line.height
            visible: root.hasLog
            symbol: "text.alignleft"
            tint: Theme.secondary
            hoverText: "Runs and log…"
            Accessible.name: "Runs and log of " + root.title
            enabled: !root.busy
            onClicked: root.openLog()
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (eventPoint, button) => {
            if (root.hasSchedule || root.hasScript || root.hasLog || root.offersApproval)
                contextMenu.popup()
        }
    }
    Menu {
        id: contextMenu
        objectName: "rowMenu"
        MenuItem {
            objectName: "menuReviewApprove"
            text: "Review and Approve…"
            visible: root.offersApproval
            height: visible ? implicitHeight : 0
            enabled: !root.busy
            onTriggered: root.reviewAndApprove()
        }
        MenuItem {
            objectName: "menuSchedule"
            text: "Edit schedule…"
            visible: root.hasSchedule
            height: visible ? implicitHeight : 0
            enabled: root.editable && !root.busy
            onTriggered: root.editSchedule()
        }
        MenuItem {
            objectName: "menuScript"
            text: "Script…"
            visible: root.hasScript
            height: visible ? implicitHeight : 0
            enabled: !root.busy
            onTriggered: root.openScript()
        }
        MenuItem {
            objectName: "menuLog"
            text: "Runs and log…"
            visible: root.hasLog
            height: visible ? implicitHeight : 0
            enabled: !root.busy
            onTriggered: root.openLog()
        }
    }
}
