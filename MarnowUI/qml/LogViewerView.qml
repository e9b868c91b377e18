import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The "Runs and log" sheet of one job: its recorded runs, the stream picker,
// the note about the shown log, and the read-only tail of the log. Shows
// what its session publishes and hands every action to it; close() is the
// sheet's close action (the Close button and Escape).
Pane {
    id: root

    required property LogViewerSession session
    signal close()

    // The columns of the runs table (the last one fills the rest).
    readonly property var columns: [
        { title: "Started", role: "started", width: 146 },
        { title: "Ended", role: "ended", width: 146 },
        { title: "Exit", role: "exit", width: 150 },
        { title: "Duration", role: "duration", width: 56 },
        { title: "Trigger", role: "trigger", width: -1 }
    ]

    // The trigger of a root job's run ("schedule, run by the helper") fits
    // beside the times.
    implicitWidth: 760
    implicitHeight: 640
    padding: 0

    Component.onCompleted: root.session.requestRefresh()

    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible
        onActivated: root.close()
    }

    ColumnLayout {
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
                text: "Runs and log"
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

        // Runs
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 8

            Repeater {
                model: root.columns
                delegate: ColumnHeading {
                    required property var modelData
                    title: modelData.title
                    Layout.preferredWidth: modelData.width > 0 ? modelData.width : -1
                    Layout.fillWidth: modelData.width < 0
                }
            }
        }

        ListView {
            id: runsList
            objectName: "runsList"
            visible: root.session.runs.count > 0
            Layout.fillWidth: true
            Layout.preferredHeight: 126
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.session.runs
            Accessible.name: "Runs, newest first"
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            // A skipped run says why on a line of its own under its cells,
            // whole: a cell's width would cut it.
            delegate: ColumnLayout {
                id: runRow
                required property string started
                required property string ended
                required property string exit
                required property string duration
                required property string trigger
                required property string reason

                objectName: "runRow"
                width: ListView.view.width - 32
                x: 16
                height: implicitHeight + 4
                spacing: 1

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    TableCell { objectName: "startedCell"; text: runRow.started; Layout.preferredWidth: 146 }
                    TableCell { objectName: "endedCell"; text: runRow.ended; Layout.preferredWidth: 146 }
                    TableCell { objectName: "exitCell"; text: runRow.exit; Layout.preferredWidth: 150 }
                    TableCell { objectName: "durationCell"; text: runRow.duration; Layout.preferredWidth: 56 }
                    TableCell { objectName: "triggerCell"; text: runRow.trigger; Layout.fillWidth: true }
                }
                Label {
                    objectName: "skipReason"
                    visible: runRow.reason.length > 0
                    Layout.fillWidth: true
                    // Under the exit it explains.
                    Layout.leftMargin: 146 * 2 + 8 * 2
                    text: runRow.reason
                    font: Theme.callout
                    color: Theme.orange
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
            }
        }

        Label {
            objectName: "noRuns"
            visible: root.session.runs.count === 0
            Layout.fillWidth: true
            Layout.minimumHeight: 110
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            text: root.session.noRunsText
            textFormat: Text.PlainText
            font: Theme.callout
            color: Theme.secondary
        }

        // A root job's sheet always says who starts it and what is known
        // of its runs, with runs listed or not.
        Label {
            objectName: "rootNote"
            visible: root.session.rootNote.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 4
            text: root.session.rootNote
            font: Theme.caption
            color: Theme.secondary
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        Label {
            objectName: "runsNote"
            visible: root.session.runsNote.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 4
            text: root.session.runsNote
            font: Theme.caption
            color: Theme.secondary
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        Divider {}

        // Stream picker, log note, Refresh
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 12

            Row {
                id: picker
                objectName: "streamPicker"
                visible: root.session.pickerShown
                Layout.preferredWidth: 180
                Accessible.name: "Which log"
                Accessible.role: Accessible.PageTabList

                // Qt 6.4's linter does not see the document's ids inside a
                // delegate; they resolve at run time.
                // qmllint disable unqualified
                Repeater {
                    model: root.session.streams
                    delegate: Button {
                        id: streamButton
                        required property string modelData
                        width: picker.width / root.session.streams.length
                        text: modelData
                        contentItem: PlainButtonContent { control: streamButton }
                        checkable: true
                        // The session decides: a click asks for the stream and
                        // the button shows whatever is then selected.
                        checked: modelData === root.session.pickedStream
                        onClicked: {
                            root.session.requestSelect(modelData)
                            checked = Qt.binding(() => modelData === root.session.pickedStream)
                        }
                    }
                }
                // qmllint enable unqualified
            }

            Label {
                id: logNote
                objectName: "logNote"
                Layout.fillWidth: true
                // Two lines at most, shortened in the middle: the note is
                // elided to about two lines' width, then wrapped at its
                // spaces (a long path with none, anywhere).
                text: noteMetrics.elidedText(root.session.logNote.length > 0 ? root.session.logNote : " ",
                                             Text.ElideMiddle, Math.max(0, 2 * width - 4 * font.pixelSize))
                font: Theme.caption
                color: Theme.secondary
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
                HoverHandler { id: noteHover }
                PlainToolTip {
                    objectName: "logNoteTip"
                    visible: noteHover.hovered && root.session.logNote.length > 0
                    text: root.session.logNote
                }
                FontMetrics { id: noteMetrics; font: logNote.font }
            }

            Button {
                objectName: "refreshButton"
                text: "Refresh"
                enabled: !root.session.loading
                icon.source: Theme.symbol("arrow.clockwise", enabled ? Theme.text : Theme.tertiary)
                icon.color: "transparent"
                icon.width: 14
                icon.height: 14
                Accessible.name: "Read the runs and the log again"
                onClicked: root.session.requestRefresh()
            }
        }

        // The log tail: as wide as its longest line, scrolled to its end
        // whenever a refresh publishes.
        ListView {
            id: tailView
            objectName: "tailView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: root.session.tail
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.HorizontalAndVerticalFlick
            contentWidth: Math.max(width, longestLine.advanceWidth + 24 + 2, widestDelegate)
            Accessible.name: "Log tail, read only"
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

            property real widestDelegate: 0

            TextMetrics {
                id: longestLine
                font: Theme.monoCallout
                text: root.session.longestTailLine
            }

            // qmllint disable unqualified
            delegate: Item {
                id: lineItem
                required property string text
                width: tailView.contentWidth
                implicitHeight: lineText.implicitHeight

                TextEdit {
                    id: lineText
                    x: 12
                    text: lineItem.text.length > 0 ? lineItem.text : " "
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.NoWrap
                    font: Theme.monoCallout
                    color: Theme.text
                    selectionColor: Theme.accent
                    onImplicitWidthChanged: tailView.widestDelegate = Math.max(tailView.widestDelegate, implicitWidth + 24)
                }
            }
            // qmllint enable unqualified

            // The padding above and below the lines is part of the content,
            // so that the end of the list is the end of the padding.
            header: Item {
                width: 1
                height: 8
            }
            footer: Item {
                width: 1
                height: 9

                Item {
                    objectName: "log-bottom"
                    width: 1
                    height: 1
                }
            }

            // Until the owner scrolls, the end stays in view (also when the
            // sheet's layout settles after the lines arrived).
            property bool followsEnd: true
            onMovementStarted: followsEnd = false
            onHeightChanged: if (followsEnd) positionViewAtEnd()

            Connections {
                target: root.session
                function onPublished() {
                    tailView.widestDelegate = 0
                    tailView.followsEnd = true
                    tailView.positionViewAtEnd()
                }
            }
        }

        Divider {}

        // Footer
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10

            Item { Layout.fillWidth: true }
            Button {
                objectName: "closeButton"
                text: "Close"
                Accessible.name: "Close the viewer"
                onClicked: root.close()
            }
        }
    }
}
