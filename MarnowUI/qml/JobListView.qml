import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The main window's content: the banners (approval, Full Disk Access,
// detected property lists), the toolbar with the filter and the summary, the
// column headers, one JobRowView per visible job, and the bottom bar (the
// pending change to confirm, or the last action's message). While shown it
// refreshes the model every refreshInterval after the previous refresh
// ended. Rows open the schedule editor, the script editor and the runs and
// log as sheets through `sheets`; while a sheet's files are read, the sheet
// shows that it opens (Cancel or Escape gives up); a sheet that cannot be
// opened shows an alert. An edit that changes a job, and "Review and Approve…" of a row
// whose file waits for approval, open the approval sheet of `approvals` in
// front of everything else. Return cancels a pending change while nothing
// else is in front.
//
// With columnFramesHandler set, every header and row cell reports its frame
// in this view's coordinates ({row, column, x, y, width, height}), the
// header's under "__header__"; the handler gets the whole list whenever it
// changes.
Item {
    id: root

    required property JobListModel model
    property ApprovalState approval
    property JobListSheets sheets
    property OwnerApprovals approvals: null
    property var columnFramesHandler: null
    // Tests turn the window's own refreshing off.
    property bool refreshing: true

    readonly property bool measure: columnFramesHandler !== null
    readonly property bool hasSchedule: sheets !== null && sheets.hasSchedule
    readonly property bool hasScript: sheets !== null && sheets.hasScript
    readonly property bool hasLog: sheets !== null && sheets.hasLog
    readonly property bool sheetOpen: sheets !== null && sheets.activeKind.length > 0
    readonly property bool sheetOpening: sheets !== null && sheets.opening && !sheetOpen
    readonly property bool alertOpen: sheets !== null && sheets.alertShown
    readonly property bool approvalOpen: approvals !== null && approvals.current !== null

    implicitWidth: 1100
    implicitHeight: 600

    RefreshLoop {
        id: loop
        model: root.model
        active: root.visible && root.refreshing
    }

    ColumnLayout {
        id: stack
        anchors.fill: parent
        spacing: 0

        ApprovalBanner {
            Layout.fillWidth: true
            state: root.approval
        }
        FullDiskAccessBanner {
            Layout.fillWidth: true
            model: root.model
        }
        DetectedPlistsBanner {
            Layout.fillWidth: true
            model: root.model
        }

        RowLayout {
            objectName: "toolbar"
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 12

            TextField {
                objectName: "filterField"
                Layout.preferredWidth: 260
                placeholderText: "Filter jobs"
                text: root.model.search
                onTextEdited: root.model.search = text
            }
            Item { Layout.fillWidth: true }
            Row {
                objectName: "unreachableLabel"
                visible: !root.model.daemonReachable
                spacing: 4
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "bolt.slash"
                    color: Theme.orange
                    size: 14
                }
                Label {
                    objectName: "unreachableText"
                    anchors.verticalCenter: parent.verticalCenter
                    font: Theme.callout
                    color: Theme.orange
                    textFormat: Text.PlainText
                    text: root.model.unreachableText
                }
                HoverHandler { id: unreachableHover }
                PlainToolTip {
                    objectName: "unreachableTip"
                    visible: unreachableHover.hovered
                    text: root.model.unreachableDetail
                }
                Accessible.name: root.model.unreachableText
                Accessible.description: root.model.unreachableDetail
            }
            Label {
                objectName: "summaryText"
                font: Theme.monoCallout
                color: Theme.secondary
                textFormat: Text.PlainText
                text: root.model.summary
            }
        }

        Row {
            id: header
            objectName: "header"
            Layout.fillWidth: true
            Layout.leftMargin: JobLayout.sidePadding
            Layout.rightMargin: JobLayout.sidePadding
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            spacing: JobLayout.spacing

            readonly property real fixedWidth: JobLayout.name + JobLayout.frequency + JobLayout.continuously
                + JobLayout.off + JobLayout.nextRun + JobLayout.status
                + JobLayout.edit * ((root.hasSchedule ? 1 : 0) + (root.hasScript ? 1 : 0) + (root.hasLog ? 1 : 0))
            readonly property int cellCount: 7 + (root.hasSchedule ? 1 : 0) + (root.hasScript ? 1 : 0)
                + (root.hasLog ? 1 : 0)
            readonly property var titles: ({ name: "Job", note: "What it does", frequency: "Frequency",
                                             continuously: "", off: "", nextRun: "Next run", status: "Status" })
            readonly property var accessibleNames: ({ name: "Job", note: "What it does", frequency: "Frequency",
                                                      continuously: "Continuously", off: "Off",
                                                      nextRun: "Next run", status: "Status" })

            // The delegates reach the header and the view by id; they
            // resolve at run time.
            // qmllint disable unqualified
            Repeater {
                id: headerCells
                model: JobLayout.columns
                delegate: Label {
                    required property string modelData
                    objectName: "header." + modelData
                    width: JobLayout.width(modelData) >= 0 ? JobLayout.width(modelData)
                        : Math.max(0, header.width - header.fixedWidth - header.spacing * (header.cellCount - 1))
                    font: Theme.captionSemibold
                    color: Theme.secondary
                    textFormat: Text.PlainText
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    text: header.titles[modelData]
                    Accessible.name: header.accessibleNames[modelData]
                }
            }
            Repeater {
                objectName: "headerSpacers"
                model: (root.hasSchedule ? 1 : 0) + (root.hasScript ? 1 : 0) + (root.hasLog ? 1 : 0)
                delegate: Item {
                    objectName: "headerSpacer"
                    width: JobLayout.edit
                    height: 1
                }
            }
        }

        Divider {}

        ListView {
            id: list
            objectName: "rows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: root.model.rows
            boundsBehavior: Flickable.StopAtBounds
            // qmllint disable unqualified
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            delegate: Column {
                id: entry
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
                required property string reason
                required property string nextRun
                required property bool editable
                required property bool sliderEnabled
                required property bool continuouslyEnabled
                required property bool isContinuous
                required property bool offEnabled
                required property bool isOff
                required property bool awaitsApproval
                readonly property alias rowView: rowView

                width: ListView.view.width
                // A row that appears, goes or moves changes the frames.
                Component.onCompleted: root.framesMayHaveMoved()
                Component.onDestruction: root.framesMayHaveMoved()
                onYChanged: root.framesMayHaveMoved()
                JobRowView {
                    id: rowView
                    objectName: "row." + entry.label
                    width: parent.width
                    label: entry.label
                    name: entry.name
                    title: entry.title
                    note: entry.note
                    noteDetail: entry.noteDetail
                    mode: entry.mode
                    stepIndex: entry.stepIndex
                    frequencyText: entry.frequencyText
                    frequencyIdentity: entry.frequencyIdentity
                    offStep: entry.offStep
                    status: entry.status
                    statusKind: entry.statusKind
                    problem: entry.problem
                    statusDetail: entry.statusDetail
                    reason: entry.reason
                    nextRun: entry.nextRun
                    editable: entry.editable
                    sliderEnabled: entry.sliderEnabled
                    continuouslyEnabled: entry.continuouslyEnabled
                    isContinuous: entry.isContinuous
                    offEnabled: entry.offEnabled
                    isOff: entry.isOff
                    awaitsApproval: entry.awaitsApproval
                    canApprove: root.approvals !== null
                    busy: root.model.busyLabels.indexOf(entry.label) >= 0
                    measure: root.measure
                    hasSchedule: root.hasSchedule
                    hasScript: root.hasScript
                    hasLog: root.hasLog
                    onStepChosen: index => root.model.setStep(entry.label, index)
                    onContinuouslyToggled: on => root.model.setContinuous(entry.label, on)
                    onOffToggled: off => root.model.setOff(entry.label, off)
                    onEditSchedule: root.sheets.openSchedule(entry.label)
                    onOpenScript: root.sheets.openScript(entry.label)
                    onOpenLog: root.sheets.openLog(entry.label)
                    onReviewAndApprove: root.model.reviewAndApprove(entry.label)
                }
                Divider { width: parent.width }
            }
        }

        Rectangle {
            objectName: "pendingBar"
            Layout.fillWidth: true
            visible: root.model.hasPending
            implicitHeight: visible ? pendingRow.implicitHeight + 16 : 0
            color: Qt.rgba(0xF5 / 255, 0xC5 / 255, 0x18 / 255, 0.25)
            RowLayout {
                id: pendingRow
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                spacing: 12
                Label {
                    objectName: "pendingText"
                    Layout.fillWidth: true
                    font: Theme.callout
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    text: root.model.pendingMessage
                }
                Button {
                    objectName: "changeButton"
                    text: "Change"
                    onClicked: root.model.confirmPending()
                }
                Button {
                    objectName: "cancelButton"
                    text: "Cancel"
                    highlighted: true
                    onClicked: root.model.cancelPending()
                }
            }
        }
        RowLayout {
            objectName: "messageBar"
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: visible ? 8 : 0
            Layout.bottomMargin: visible ? 8 : 0
            visible: !root.model.hasPending && root.model.message.length > 0
            spacing: 12
            Label {
                objectName: "messageText"
                Layout.fillWidth: true
                font: Theme.callout
                color: Theme.secondary
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                text: root.model.message
            }
            // A job that stays off after its approval can be turned on here.
            Button {
                objectName: "turnOnButton"
                visible: root.model.turnOnOffer.length > 0
                enabled: !root.model.turnOnBusy
                text: "Turn On"
                Accessible.name: "Turn on " + root.model.turnOnOffer
                onClicked: root.model.turnOn()
            }
        }
    }

    // Return (and Enter) cancel a pending change while it is in front.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.model.hasPending && !root.sheetOpen && !root.sheetOpening && !root.alertOpen
                 && !root.approvalOpen
        onActivated: root.model.cancelPending()
    }

    // ---- Sheets and the failure alert ----

    Sheet {
        id: sheet
        objectName: "sheet"
        visible: root.sheetOpen
        contentItem: Loader {
            objectName: "sheetLoader"
            active: root.sheetOpen
            sourceComponent: !root.sheetOpen ? null
                : root.sheets.activeKind === "schedule" ? scheduleSheet
                : root.sheets.activeKind === "script" ? scriptSheet
                : logSheet
        }
    }
    // While a sheet's files are read: that it opens, and Cancel.
    Sheet {
        objectName: "openingSheet"
        visible: root.sheetOpening
        contentItem: Pane {
            implicitWidth: 360
            implicitHeight: 150
            padding: 16

            ColumnLayout {
                anchors.fill: parent
                spacing: 10

                RowLayout {
                    spacing: 10
                    BusyIndicator {
                        running: root.sheetOpening
                        implicitWidth: 28
                        implicitHeight: 28
                    }
                    Label {
                        text: "Opening…"
                        textFormat: Text.PlainText
                        font: Theme.headline
                    }
                }
                Label {
                    objectName: "openingLabel"
                    Layout.fillWidth: true
                    text: root.sheetOpening ? root.sheets.openingLabel : ""
                    textFormat: Text.PlainText
                    font: Theme.monoCallout
                    elide: Text.ElideMiddle
                }
                Item { Layout.fillHeight: true }
                Button {
                    objectName: "cancelOpeningButton"
                    Layout.alignment: Qt.AlignRight
                    text: "Cancel"
                    font: Theme.body
                    onClicked: root.sheets.cancelOpening()
                }
            }
        }
    }
    Shortcut {
        sequences: ["Escape"]
        enabled: root.sheetOpening
        onActivated: root.sheets.cancelOpening()
    }
    Component {
        id: scheduleSheet
        ScheduleEditorView {
            id: scheduleView
            session: root.sheets.activeSession as ScheduleEditorSession
            onClose: saved => root.sheets.close(scheduleView.session, saved)
        }
    }
    Component {
        id: scriptSheet
        ScriptEditorView {
            id: scriptView
            session: root.sheets.activeSession as ScriptEditorSession
            onClose: saved => root.sheets.close(scriptView.session, saved)
        }
    }
    Component {
        id: logSheet
        LogViewerView {
            id: logView
            session: root.sheets.activeSession as LogViewerSession
            onClose: root.sheets.close(logView.session, false)
        }
    }

    // In front of the editor sheet that asked, opened after it.
    OwnerApprovalSheet {
        objectName: "approvalSheet"
        approvals: root.approvals
    }

    PlainDialog {
        id: alert
        objectName: "failureAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        visible: root.alertOpen
        title: root.alertOpen ? root.sheets.alertTitle : ""
        standardButtons: Dialog.Ok
        closePolicy: Popup.CloseOnEscape
        Label {
            objectName: "failureAlertMessage"
            width: 420
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: root.alertOpen ? root.sheets.alertMessage : ""
        }
        onClosed: {
            if (root.sheets !== null)
                root.sheets.dismissAlert()
        }
    }

    // The row view of a job on screen, or null.
    function rowView(label) {
        for (let i = 0; i < list.count; ++i) {
            const entry = list.itemAtIndex(i)
            if (entry !== null && entry.label === label)
                return entry.rowView
        }
        return null
    }

    // ---- Column frames ----

    // Every measured cell's frame, header first, then the rows on screen in
    // order, each left to right.
    function columnFrames() {
        const frames = []
        if (!root.measure)
            return frames
        const columns = JobLayout.columns
        for (let i = 0; i < headerCells.count; ++i) {
            const cell = headerCells.itemAt(i)
            const p = cell.mapToItem(root, 0, 0)
            frames.push({ row: JobLayout.headerRow, column: columns[i], x: p.x, y: p.y, width: cell.width,
                          height: cell.height })
        }
        for (let i = 0; i < list.count; ++i) {
            const entry = list.itemAtIndex(i)
            if (entry === null)
                continue
            const cells = entry.rowView.cells
            for (let c = 0; c < cells.length; ++c) {
                const p = cells[c].mapToItem(root, 0, 0)
                frames.push({ row: entry.label, column: columns[c], x: p.x, y: p.y, width: cells[c].width,
                              height: cells[c].height })
            }
        }
        return frames
    }

    property string lastFrames: ""
    function reportColumnFrames() {
        if (!root.measure)
            return
        const frames = columnFrames()
        const key = JSON.stringify(frames)
        if (key === lastFrames)
            return
        lastFrames = key
        root.columnFramesHandler(frames)
    }
    function framesMayHaveMoved() {
        if (root.measure)
            framesTimer.restart()
    }
    Timer {
        id: framesTimer
        interval: 0
        onTriggered: root.reportColumnFrames()
    }
    onWidthChanged: framesMayHaveMoved()
    onHeightChanged: framesMayHaveMoved()
    onMeasureChanged: framesMayHaveMoved()
    Connections {
        target: root.model.rows
        function onCountChanged() { root.framesMayHaveMoved() }
    }
    Connections {
        target: list
        function onContentYChanged() { root.framesMayHaveMoved() }
        function onContentHeightChanged() { root.framesMayHaveMoved() }
    }
    Connections {
        target: header
        function onWidthChanged() { root.framesMayHaveMoved() }
        function onYChanged() { root.framesMayHaveMoved() }
    }
}
