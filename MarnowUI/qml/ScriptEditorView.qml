import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The script editor sheet of one job: where the script lives, its
// repository state, warnings and why it cannot be edited, the script read
// only with line numbers or in the plain-text editor, the status line (whole,
// wrapped) and Open in Editor, Cancel and Save. Shows what its session
// publishes and hands every action to it. close(saved) is the sheet's end:
// false from Cancel (or Escape), true after a save that returned true.
// Cancel with edits that are not saved asks first whether to discard them.
Pane {
    id: root

    required property ScriptEditorSession session
    // The presentation the owner chose: "read" or "edit". Starts as "read";
    // only the mode switch changes it.
    property string mode: "read"
    signal close(bool saved)

    // Which presentation the script area shows.
    readonly property string presentation: root.mode === "edit" && root.session.canEdit
                                           ? "edit" : (root.session.sourceKind === "none" ? "none" : "read")

    implicitWidth: 760
    implicitHeight: 620
    padding: 0

    Component.onCompleted: root.session.requestLoadRepoInfo()

    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible && !root.session.saving && !discardDialog.visible
        onActivated: root.requestCancel()
    }

    // Cancel: closes at once without edits; with edits, asks first.
    function requestCancel() {
        if (root.session.isModified)
            discardDialog.open()
        else
            root.close(false)
    }
    Shortcut {
        sequences: [StandardKey.Save] // qmllint disable unqualified
        enabled: root.visible && root.session.canSave
        onActivated: root.session.requestSave()
    }

    Connections {
        target: root.session
        function onSaveFinished(saved: bool) {
            if (saved)
                root.close(true)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header (a layout inside a layout fills its height unless told
        // otherwise; only the script area does).
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 12

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: false
                Layout.alignment: Qt.AlignTop
                spacing: 2

                Label {
                    text: "Script"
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
                TextEdit {
                    id: location
                    objectName: "locationLine"
                    Layout.fillWidth: true
                    // Shortened in the middle to one line; selectable.
                    text: locationMetrics.elidedText(root.session.locationLine, Text.ElideMiddle, width)
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.NoWrap
                    font.family: Theme.monoFamily
                    font.pixelSize: 10
                    color: Theme.secondary
                    selectionColor: Theme.accent
                    Accessible.name: root.session.locationLine
                    HoverHandler { id: locationHover }
                    PlainToolTip {
                        objectName: "locationTip"
                        visible: locationHover.hovered
                        text: root.session.locationLine
                    }
                    FontMetrics { id: locationMetrics; font: location.font }
                }
            }

            Row {
                id: modeSwitch
                objectName: "modeSwitch"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 140
                enabled: root.session.canEdit
                Accessible.name: "View or edit the script"
                Accessible.role: Accessible.PageTabList

                Button {
                    objectName: "viewMode"
                    width: 70
                    text: "View"
                    checkable: true
                    // The mode decides: a click asks for it and the button
                    // shows whatever the mode then is.
                    checked: root.mode === "read"
                    Accessible.name: "View"
                    onClicked: {
                        root.mode = "read"
                        checked = Qt.binding(() => root.mode === "read")
                    }
                }
                Button {
                    objectName: "editMode"
                    width: 70
                    text: "Edit"
                    checkable: true
                    checked: root.mode === "edit"
                    Accessible.name: "Edit"
                    onClicked: {
                        root.mode = "edit"
                        checked = Qt.binding(() => root.mode === "edit")
                    }
                }
            }
        }

        // Notes
        ColumnLayout {
            objectName: "notes"
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            spacing: 4

            ScriptNote {
                objectName: "repoNote"
                visible: root.session.repoLine.length > 0
                Layout.fillWidth: true
                symbol: "arrow.triangle.branch"
                tint: Theme.secondary
                text: root.session.repoLine
            }
            Repeater {
                model: root.session.warnings
                delegate: ScriptNote {
                    required property string modelData
                    objectName: "warningNote"
                    Layout.fillWidth: true
                    symbol: "exclamationmark.triangle.fill"
                    tint: Theme.orange
                    text: modelData
                }
            }
            ScriptNote {
                objectName: "readOnlyNote"
                visible: root.session.readOnlyReason.length > 0 && root.session.sourceKind !== "none"
                Layout.fillWidth: true
                symbol: "lock.fill"
                tint: Theme.red
                textColor: Theme.red
                text: "Read only: " + root.session.readOnlyReason
            }
            // A job that runs no script: nothing is wrong, there is only
            // nothing to edit here.
            ScriptNote {
                objectName: "noScriptNote"
                visible: root.session.readOnlyReason.length > 0 && root.session.sourceKind === "none"
                Layout.fillWidth: true
                symbol: "doc.text"
                tint: Theme.secondary
                textColor: Theme.secondary
                text: "No script to edit: " + root.session.readOnlyReason
            }
        }

        Divider {}

        // The script area
        Item {
            objectName: "scriptArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            enabled: !root.session.saving

            // Qt 6.4's linter does not see the document's ids inside a
            // component; they resolve at run time.
            // qmllint disable unqualified
            Loader {
                anchors.fill: parent
                active: root.presentation === "edit"
                sourceComponent: PlainTextEditor {
                    objectName: "plainTextEditor"
                    text: root.session.text
                    Accessible.name: "Script text"
                    onEdited: (text) => { root.session.text = text }
                }
                onLoaded: (item as PlainTextEditor).focusText()
            }
            // qmllint enable unqualified

            Label {
                objectName: "noScript"
                visible: root.presentation === "none"
                anchors.fill: parent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: "No script to show."
                textFormat: Text.PlainText
                font: Theme.callout
                color: Theme.secondary
            }

            ListView {
                id: linesView
                objectName: "numberedLines"
                visible: root.presentation === "read"
                anchors.fill: parent
                clip: true
                model: root.session.numberedLines
                boundsBehavior: Flickable.StopAtBounds
                flickableDirection: Flickable.HorizontalAndVerticalFlick
                contentWidth: Math.max(width, widest.advanceWidth + 12 + 44 + 10 + 12 + 2, widestDelegate)
                Accessible.name: "Script text, read only, with line numbers"
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

                property real widestDelegate: 0

                FontMetrics {
                    id: monoMetrics
                    font: Theme.monoCallout
                }
                TextMetrics {
                    id: widest
                    font: Theme.monoCallout
                    text: root.session.longestLine
                }

                // qmllint disable unqualified
                delegate: Row {
                    id: lineRow
                    required property int number
                    required property string text
                    x: 12
                    spacing: 10

                    Text {
                        width: 44
                        horizontalAlignment: Text.AlignRight
                        text: String(lineRow.number)
                        textFormat: Text.PlainText
                        font: Theme.monoCallout
                        color: Theme.tertiary
                    }
                    TextEdit {
                        text: lineRow.text.length > 0 ? lineRow.text : " "
                        tabStopDistance: 4 * monoMetrics.averageCharacterWidth
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.NoWrap
                        font: Theme.monoCallout
                        color: Theme.text
                        selectionColor: Theme.accent
                        onImplicitWidthChanged: linesView.widestDelegate = Math.max(linesView.widestDelegate,
                                                                                    implicitWidth + 12 + 44 + 10 + 12)
                    }
                }
                // qmllint enable unqualified

                header: Item { width: 1; height: 8 }
                footer: Item { width: 1; height: 8 }
            }
        }

        Divider {}

        // Footer
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 0

            Rectangle {
                objectName: "conflictBanner"
                visible: root.session.conflict.length > 0
                Layout.fillWidth: true
                implicitHeight: conflictRow.implicitHeight + 16
                color: Qt.rgba(0xD9 / 255, 0x3A / 255, 0x31 / 255, 0.12)

                RowLayout {
                    id: conflictRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    spacing: 12

                    SymbolIcon {
                        name: "exclamationmark.octagon.fill"
                        color: Theme.red
                        size: 14
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Label {
                        objectName: "conflictText"
                        Layout.fillWidth: true
                        text: root.session.conflict
                        font: Theme.callout
                        color: Theme.red
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                    }
                    Button {
                        objectName: "reloadButton"
                        text: "Reload"
                        Accessible.name: "Reload the script and discard my edits"
                        onClicked: root.session.requestReload()
                    }
                }
            }

            // The status line has the sheet's width and wraps: a failure
            // says all it has to say. Without a message it keeps one line.
            Label {
                objectName: "statusLine"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                text: root.session.message.length > 0 ? root.session.message : " "
                font: Theme.callout
                color: Theme.secondary
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: false
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 10
                Layout.bottomMargin: 10
                spacing: 12

                Item { Layout.fillWidth: true }
                Button {
                    objectName: "openButton"
                    visible: root.session.canOpenInExternalEditor
                    enabled: !root.session.saving
                    text: "Open in Editor"
                    Accessible.name: "Open script file in external editor"
                    onClicked: root.session.requestOpenInExternalEditor()
                }
                Button {
                    objectName: "cancelButton"
                    enabled: !root.session.saving
                    text: "Cancel"
                    Accessible.name: "Close without saving"
                    onClicked: root.requestCancel()
                }
                Button {
                    objectName: "saveButton"
                    enabled: root.session.canSave
                    text: "Save"
                    highlighted: true
                    Accessible.name: "Check and save the script"
                    onClicked: root.session.requestSave()
                }
            }
        }
    }

    // Asked by Cancel (and Escape) while the script has edits that are not
    // saved.
    PlainDialog {
        id: discardDialog
        objectName: "discardDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Discard your changes?"
        closePolicy: Popup.CloseOnEscape
        Label {
            objectName: "discardMessage"
            width: 380
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: "The script has changes that are not saved. Close the editor and discard them?"
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "keepEditingButton"
                Layout.bottomMargin: 8
                text: "Keep Editing"
                Accessible.name: "Keep the changes and go on editing"
                onClicked: discardDialog.close()
            }
            Button {
                objectName: "discardButton"
                Layout.bottomMargin: 8
                Layout.rightMargin: 8
                text: "Discard Changes"
                Accessible.name: "Close the editor and discard the changes"
                onClicked: {
                    discardDialog.close()
                    root.close(false)
                }
            }
        }
    }
}
