import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The schedule editor sheet of one job: the schedule type, the start
// conditions, the interval, the calendar times, keep-alive and watch paths,
// the next five runs and the findings of the check, over the job's
// ScheduleEditorSession. The view shows what the session publishes and
// hands every edit to it; it decides nothing.
//
// close(saved) is the sheet's onClose: false from Cancel (and Escape, except
// while a save runs), true after a save that succeeded (Save, Ctrl+S).
// Return, while a schedule type change waits for an answer, keeps the
// current type.
//
// calendarFramesHandler: when a creator sets it (a function), the calendar
// rows measure their cells and every new list of frames in the sheet's
// content ({row, cell, frame: {x, y, width, height}}, row by row, cells in
// the order chips, time, day, remove) is passed to it.
Pane {
    id: root

    required property ScheduleEditorSession session
    property var calendarFramesHandler: null
    signal close(bool saved)

    readonly property bool measuresCalendar: calendarFramesHandler !== null
    // The keep-alive modes offered (the legacy one only while chosen).
    readonly property var keepAliveModes: Array.from(session.keepAliveModes)
    readonly property var unitNames: ["seconds", "minutes", "hours", "days"]
    readonly property var keepAliveTexts: ({
        never: "Not kept alive",
        always: "Always",
        crashedOrFailed: "After a failure or crash",
        crashed: "After a crash",
        onFailure: "After a failure (legacy name)"
    })
    readonly property var scheduleTypes: [
        { key: "interval", title: "Interval" },
        { key: "continuous", title: "Continuous" },
        { key: "calendar", title: "Calendar" }
    ]

    implicitWidth: 700
    implicitHeight: 620
    padding: 0

    // ---- keys ----

    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible && !root.session.saving
        onActivated: root.close(false)
    }
    Shortcut {
        sequences: [StandardKey.Save] // qmllint disable unqualified
        enabled: root.visible && root.session.canSave
        onActivated: root.session.requestSave()
    }
    Shortcut {
        // The mode-change bar's default button is its Cancel.
        sequences: ["Return", "Enter"]
        enabled: root.visible && root.session.modeChangePending
        onActivated: root.session.cancelModeChange()
    }

    Connections {
        target: root.session
        function onSaveFinished(saved: bool) {
            if (saved)
                root.close(true)
        }
    }

    // ---- calendar frames ----

    property string lastFrames: ""

    function reportCalendarFrames() {
        if (!root.measuresCalendar)
            return
        const frames = []
        for (let i = 0; i < calendarRows.count; ++i) {
            const row = calendarRows.itemAt(i)
            if (row !== null)
                frames.push(...row.cellFrames(content))
        }
        const text = JSON.stringify(frames)
        if (text === root.lastFrames)
            return
        root.lastFrames = text
        root.calendarFramesHandler(frames)
    }
    function framesMayHaveMoved() {
        if (root.measuresCalendar)
            framesTimer.restart()
    }
    onCalendarFramesHandlerChanged: framesMayHaveMoved()
    Component.onCompleted: framesMayHaveMoved()
    // Once the layout has settled: many cells move together.
    Timer {
        id: framesTimer
        interval: 0
        onTriggered: root.reportCalendarFrames()
    }

    ColumnLayout {
        id: content
        objectName: "editor"
        anchors.fill: parent
        spacing: 0

        // Header
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 2

            Label {
                text: "Edit schedule"
                textFormat: Text.PlainText
                font: Theme.headline
            }
            Label {
                objectName: "jobLabel"
                Layout.fillWidth: true
                text: root.session.displayLabel
                font: Theme.monoCallout
                color: Theme.secondary
                elide: Text.ElideMiddle
                maximumLineCount: 1
                textFormat: Text.PlainText
            }
        }

        Divider {}

        Flickable {
            id: scroller
            objectName: "sections"
            Layout.fillWidth: true
            Layout.fillHeight: true
            enabled: !root.session.saving
            clip: true
            contentWidth: width
            contentHeight: sections.implicitHeight + 32
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            onContentYChanged: root.framesMayHaveMoved()

            ColumnLayout {
                id: sections
                x: 16
                y: 16
                width: scroller.width - 32
                spacing: 14

                // 1. Schedule type
                ScheduleSectionRow {
                    title: "Schedule type"

                    Row {
                        id: typePicker
                        objectName: "scheduleType"
                        Layout.preferredWidth: 300
                        Accessible.role: Accessible.PageTabList
                        Accessible.name: "Schedule type: interval, continuous or calendar"

                        ButtonGroup {
                            id: typeGroup
                            exclusive: false
                        }
                        // qmllint disable unqualified
                        Repeater {
                            model: root.scheduleTypes
                            delegate: Button {
                                id: typeButton
                                required property var modelData
                                objectName: "type-" + modelData.key
                                width: typePicker.Layout.preferredWidth / 3
                                text: modelData.title
                                contentItem: PlainButtonContent { control: typeButton }
                                font: Theme.callout
                                checkable: true
                                ButtonGroup.group: typeGroup
                                Accessible.name: modelData.title
                                // The session decides: a click asks for the type
                                // and the segments show whatever is then current.
                                checked: root.session.currentMode === modelData.key
                                onClicked: {
                                    if (root.session.currentMode !== modelData.key)
                                        root.session.requestModeChange(modelData.key)
                                    checked = Qt.binding(() => root.session.currentMode === modelData.key)
                                }
                            }
                        }
                        // qmllint enable unqualified
                    }
                    Label {
                        objectName: "customCaption"
                        visible: root.session.currentMode === ""
                        text: "Custom triggers. Picking a type above replaces them."
                        textFormat: Text.PlainText
                        font: Theme.caption
                        color: Theme.secondary
                    }
                }

                // 2. Starts
                ScheduleSectionRow {
                    title: "Starts"

                    CheckBox {
                        id: atStartBox
                        objectName: "atStart"
                        text: "When the scheduler starts"
                        font: Theme.body
                        padding: 0
                        checked: root.session.atStart
                        Accessible.name: "Run when the scheduler starts"
                        onClicked: {
                            root.session.setAtStart(checked)
                            checked = Qt.binding(() => root.session.atStart)
                        }
                    }
                    CheckBox {
                        id: manualBox
                        objectName: "manual"
                        text: "By hand"
                        font: Theme.body
                        padding: 0
                        checked: root.session.manual
                        Accessible.name: "Can be started by hand"
                        onClicked: {
                            root.session.setManual(checked)
                            checked = Qt.binding(() => root.session.manual)
                        }
                    }
                }

                // 3. Interval
                ScheduleSectionRow {
                    title: "Interval"

                    CheckBox {
                        id: intervalBox
                        objectName: "intervalEnabled"
                        text: "Run every"
                        font: Theme.body
                        padding: 0
                        checked: root.session.intervalEnabled
                        Accessible.name: "Run on an interval"
                        onClicked: {
                            root.session.setIntervalEnabled(checked)
                            checked = Qt.binding(() => root.session.intervalEnabled)
                        }
                    }
                    RowLayout {
                        objectName: "intervalFields"
                        visible: root.session.intervalEnabled
                        spacing: 8

                        TextField {
                            id: numberField
                            objectName: "intervalNumber"
                            Layout.preferredWidth: 90
                            horizontalAlignment: Text.AlignRight
                            placeholderText: "Number"
                            font: Theme.body
                            selectByMouse: true
                            text: root.session.intervalNumberText
                            Accessible.name: "Interval length"
                            onTextEdited: root.session.enterIntervalNumber(text)
                            onEditingFinished: text = Qt.binding(() => root.session.intervalNumberText)
                        }
                        ComboBox {
                            id: unitPicker
                            objectName: "intervalUnit"
                            delegate: PlainComboDelegate { comboBox: unitPicker } // qmllint disable unqualified
                            Layout.preferredWidth: 110
                            font: Theme.body
                            model: root.unitNames
                            currentIndex: root.unitNames.indexOf(root.session.intervalUnit)
                            Accessible.name: "Interval unit"
                            onActivated: index => {
                                root.session.setIntervalUnit(root.unitNames[index])
                                currentIndex = Qt.binding(() => root.unitNames.indexOf(root.session.intervalUnit))
                            }
                        }
                    }
                }

                // 4. Calendar
                ScheduleSectionRow {
                    title: "Calendar"

                    Label {
                        objectName: "noCalendar"
                        visible: root.session.calendarRows.count === 0
                        text: "No calendar times."
                        textFormat: Text.PlainText
                        font: Theme.callout
                        color: Theme.secondary
                    }
                    Repeater {
                        id: calendarRows
                        objectName: "calendarRows"
                        model: root.session.calendarRows
                        // qmllint disable unqualified
                        delegate: CalendarRowView {
                            Layout.fillWidth: true
                            session: root.session
                            measure: root.measuresCalendar
                            onCellsMoved: root.framesMayHaveMoved()
                        }
                        // qmllint enable unqualified
                        onItemAdded: root.framesMayHaveMoved()
                        onItemRemoved: root.framesMayHaveMoved()
                    }
                    Button {
                        objectName: "addTime"
                        text: "Add time"
                        font: Theme.callout
                        icon.source: Theme.symbol("plus", Theme.text)
                        icon.color: "transparent"
                        icon.width: 12
                        icon.height: 12
                        Accessible.name: "Add a calendar time"
                        onClicked: root.session.addCalendarRow()
                    }
                }

                // 5. Keep alive
                ScheduleSectionRow {
                    title: "Keep alive"

                    Item {
                        Layout.preferredWidth: 240
                        implicitHeight: keepAlivePicker.implicitHeight
                        ComboBox {
                            id: keepAlivePicker
                            objectName: "keepAliveMode"
                            delegate: PlainComboDelegate { comboBox: keepAlivePicker } // qmllint disable unqualified
                            font: Theme.body
                            implicitContentWidthPolicy: ComboBox.WidestText
                            model: root.keepAliveModes.map(mode => root.keepAliveTexts[mode])
                            currentIndex: root.keepAliveModes.indexOf(root.session.keepAliveMode)
                            Accessible.name: "Keep alive mode"
                            onActivated: index => {
                                root.session.setKeepAliveMode(root.keepAliveModes[index])
                                currentIndex = Qt.binding(() => root.keepAliveModes.indexOf(root.session.keepAliveMode))
                            }
                        }
                    }
                    ScheduleConditionList {
                        Layout.fillWidth: true
                        session: root.session
                        kind: "path"
                        conditions: root.session.pathConditions
                        placeholder: "/absolute/path"
                        whenTrue: "exists"
                        whenFalse: "is missing"
                    }
                    ScheduleConditionList {
                        Layout.fillWidth: true
                        session: root.session
                        kind: "job"
                        conditions: root.session.jobConditions
                        placeholder: "job label"
                        whenTrue: "is enabled"
                        whenFalse: "is disabled"
                    }
                }

                // 6. Watch paths
                ScheduleSectionRow {
                    title: "Watch paths"

                    Label {
                        objectName: "noWatchPaths"
                        visible: root.session.watchPaths.count === 0
                        Layout.fillWidth: true
                        text: "None. With watch paths, the job starts when one of them changes."
                        textFormat: Text.PlainText
                        font: Theme.callout
                        color: Theme.secondary
                        wrapMode: Text.Wrap
                    }
                    Repeater {
                        model: root.session.watchPaths
                        // qmllint disable unqualified
                        delegate: RowLayout {
                            id: watchRow
                            required property int index
                            required property string path
                            Layout.fillWidth: true
                            spacing: 8

                            SafeTextField {
                                objectName: "watchPath" + watchRow.index
                                Layout.fillWidth: true
                                placeholder: "/absolute/path"
                                text: watchRow.path
                                label: "watch path"
                                onEdited: text => root.session.setWatchPath(watchRow.index, text)
                            }
                            RemoveButton {
                                label: "Remove this watch path"
                                onClicked: root.session.removeWatchPath(watchRow.index)
                            }
                        }
                        // qmllint enable unqualified
                    }
                    Button {
                        objectName: "addWatchPath"
                        text: "Add path"
                        font: Theme.callout
                        icon.source: Theme.symbol("plus", Theme.text)
                        icon.color: "transparent"
                        icon.width: 12
                        icon.height: 12
                        Accessible.name: "Add a watch path"
                        onClicked: root.session.addWatchPath()
                    }
                }

                Divider {}

                // 7. Next 5 runs
                ScheduleSectionRow {
                    title: "Next 5 runs"

                    Repeater {
                        model: root.session.previewLines
                        delegate: Label {
                            required property string modelData
                            text: modelData
                            font: Theme.monoCallout
                            textFormat: Text.PlainText
                        }
                    }
                    Label {
                        objectName: "previewNote"
                        visible: root.session.previewLines.length === 0
                        Layout.fillWidth: true
                        text: root.session.previewNote
                        textFormat: Text.PlainText
                        font: Theme.callout
                        color: Theme.secondary
                        wrapMode: Text.Wrap
                    }
                }

                // 8. Check
                ScheduleSectionRow {
                    objectName: "checkSection"
                    visible: root.session.issues.count > 0
                    title: "Check"

                    Repeater {
                        model: root.session.issues
                        // qmllint disable unqualified
                        delegate: RowLayout {
                            id: findingRow
                            required property bool isError
                            required property string text
                            Layout.fillWidth: true
                            spacing: 6
                            Accessible.role: Accessible.StaticText
                            Accessible.name: (isError ? "Error: " : "Warning: ") + text

                            SymbolIcon {
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: 1
                                name: findingRow.isError ? "xmark.octagon.fill" : "exclamationmark.triangle.fill"
                                color: findingRow.isError ? Theme.red : Theme.orange
                                size: 14
                            }
                            Label {
                                Layout.fillWidth: true
                                text: findingRow.text
                                font: Theme.callout
                                wrapMode: Text.Wrap
                                textFormat: Text.PlainText
                                Accessible.ignored: true
                            }
                        }
                        // qmllint enable unqualified
                    }
                }
            }
        }

        Divider {}

        // Mode-change bar
        Rectangle {
            objectName: "modeChangeBar"
            visible: root.session.modeChangePending
            Layout.fillWidth: true
            implicitHeight: modeChangeRow.implicitHeight + 16
            color: Qt.rgba(Theme.yellow.r, Theme.yellow.g, Theme.yellow.b, 0.25)

            RowLayout {
                id: modeChangeRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                spacing: 12

                Label {
                    objectName: "modeChangeQuestion"
                    Layout.fillWidth: true
                    text: root.session.modeChangeQuestion
                    font: Theme.callout
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                Button {
                    objectName: "confirmModeChange"
                    text: "Change"
                    font: Theme.body
                    Accessible.name: "Confirm the schedule type change"
                    onClicked: root.session.confirmModeChange()
                }
                Button {
                    objectName: "cancelModeChange"
                    text: "Cancel"
                    font: Theme.body
                    highlighted: true
                    Accessible.name: "Cancel the schedule type change"
                    onClicked: root.session.cancelModeChange()
                }
            }
        }

        // Conflict bar
        Rectangle {
            objectName: "conflictBar"
            visible: root.session.conflict.length > 0
            Layout.fillWidth: true
            implicitHeight: conflictRow.implicitHeight + 16
            color: Qt.rgba(Theme.red.r, Theme.red.g, Theme.red.b, 0.12)

            RowLayout {
                id: conflictRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                spacing: 12

                SymbolIcon {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 1
                    name: "exclamationmark.octagon.fill"
                    color: Theme.red
                    size: 14
                }
                Label {
                    objectName: "conflictText"
                    Layout.fillWidth: true
                    text: root.session.conflict
                    font: Theme.callout
                    color: Theme.red
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                Button {
                    objectName: "reloadButton"
                    text: "Reload"
                    font: Theme.body
                    Accessible.name: "Reload the job file and discard my edits"
                    onClicked: root.session.reloadOrReport()
                }
            }
        }

        // Footer
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 12

            Label {
                objectName: "statusLine"
                Layout.fillWidth: true
                text: root.session.message.length > 0 ? root.session.message : " "
                font: Theme.callout
                color: Theme.secondary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                font: Theme.body
                enabled: !root.session.saving
                Accessible.name: "Cancel and close without saving"
                onClicked: root.close(false)
            }
            Button {
                objectName: "saveButton"
                text: "Save"
                font: Theme.body
                enabled: root.session.canSave
                highlighted: true
                Accessible.name: "Save the schedule"
                onClicked: root.session.requestSave()
            }
        }
    }
}
