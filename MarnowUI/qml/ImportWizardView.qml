import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The "Import existing jobs" sheet over an ImportWizardSession: the
// checklist of launchd property lists to tick, then, after "Import", one
// result line per picked list. 720 × 520. "Cancel" (Escape) before the
// import, "Done" after it, emit closeRequested(); "Import" (Return) commits
// and is disabled while nothing is ticked. The view decides nothing.
Pane {
    id: root

    required property ImportWizardSession session
    signal closeRequested()

    width: 720
    height: 520
    implicitWidth: 720
    implicitHeight: 520
    padding: 0

    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible
        onActivated: root.closeRequested()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && !root.session.committed && root.session.selectedCount > 0
        onActivated: root.session.commit()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Label {
            Layout.margins: 12
            text: "Import existing jobs"
            font: Theme.headline
            textFormat: Text.PlainText
        }

        Divider {}

        // Qt 6.4's linter does not see the document's ids inside a delegate;
        // they resolve at run time.
        // qmllint disable unqualified
        ListView {
            id: checklist
            objectName: "checklist"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !root.session.committed
            clip: true
            model: root.session.rows
            spacing: 8
            delegate: RowLayout {
                id: row
                required property string rowId
                required property string displayName
                required property string label
                required property string note
                required property string programLine
                required property string kind
                required property var risks
                required property bool selectable
                required property bool selected
                required property bool loadedNow

                objectName: "row:" + rowId
                width: ListView.view.width - 24
                x: 12
                spacing: 10
                Accessible.role: Accessible.ListItem
                Accessible.name: displayName

                CheckBox {
                    id: tick
                    objectName: "tick"
                    Layout.alignment: Qt.AlignTop
                    checked: row.selected
                    enabled: row.selectable
                    Accessible.name: "Import " + row.displayName
                    onClicked: {
                        root.session.setSelected(row.rowId, tick.checked)
                        tick.checked = Qt.binding(() => row.selected)
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: row.displayName
                        font: Qt.font({ family: Theme.sansFamily, pixelSize: 13, weight: Font.DemiBold })
                        textFormat: Text.PlainText
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.label
                        font: Theme.caption
                        color: Theme.secondary
                        textFormat: Text.PlainText
                    }
                    Label {
                        objectName: "note"
                        Layout.fillWidth: true
                        text: row.note
                        font: Theme.caption
                        textFormat: Text.PlainText
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.programLine
                        font: Theme.caption
                        color: Theme.secondary
                        textFormat: Text.PlainText
                    }
                    Label {
                        objectName: "kind"
                        Layout.fillWidth: true
                        text: row.kind
                        font: Theme.caption
                        textFormat: Text.PlainText
                    }
                    Label {
                        objectName: "loadedNow"
                        Layout.fillWidth: true
                        visible: row.loadedNow
                        text: "loaded in launchd now: the imported copy stays off until you remove the native one"
                        font: Theme.caption
                        color: Theme.orange
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                    // A plain column: Qt 6.4 crashes tearing down a
                    // Repeater whose items sit directly in a layout.
                    Column {
                        Layout.fillWidth: true
                        spacing: 2
                        Repeater {
                            model: row.risks
                            delegate: Label {
                                required property string modelData
                                objectName: "risk"
                                width: parent ? parent.width : 0
                                text: modelData
                                font: Theme.caption
                                color: Theme.orange
                                wrapMode: Text.Wrap
                                textFormat: Text.PlainText
                            }
                        }
                    }
                }
            }
        }

        ListView {
            id: results
            objectName: "results"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.session.committed
            clip: true
            model: root.session.outcomes
            spacing: 6
            delegate: RowLayout {
                id: line
                required property string label
                required property bool imported
                required property string text
                required property int index

                objectName: "outcome" + index
                width: ListView.view.width - 24
                x: 12
                spacing: 8

                SymbolIcon {
                    objectName: "outcomeIcon"
                    Layout.alignment: Qt.AlignVCenter
                    name: line.imported ? "checkmark.circle" : "exclamationmark.triangle"
                    color: line.imported ? Theme.green : Theme.orange
                    size: 16
                    Accessible.ignored: false
                    Accessible.name: line.imported ? "imported" : "not imported"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: line.label
                        font: Qt.font({ family: Theme.sansFamily, pixelSize: 13, weight: Font.DemiBold })
                        textFormat: Text.PlainText
                    }
                    Label {
                        objectName: "outcomeText"
                        Layout.fillWidth: true
                        text: line.text
                        font: Theme.caption
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                }
            }
        }

        Divider {}

        RowLayout {
            Layout.margins: 12
            Layout.fillWidth: true
            Label {
                objectName: "selectedCount"
                visible: !root.session.committed
                text: root.session.selectedCount + " selected; imported jobs start disabled"
                font: Theme.caption
                color: Theme.secondary
                textFormat: Text.PlainText
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "closeButton"
                text: root.session.committed ? "Done" : "Cancel"
                onClicked: root.closeRequested()
            }
            Button {
                objectName: "importButton"
                visible: !root.session.committed
                text: "Import"
                highlighted: true
                enabled: root.session.selectedCount > 0
                onClicked: root.session.commit()
            }
        }
    }
}
