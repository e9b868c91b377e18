import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The settings window's content: one form over the SettingsSession (the
// runner settings of settings.json), the root jobs section when the app
// gives a RootHelperSession, the list of invalid values, and a bar with the
// outcome of the last save, Revert and Save (Ctrl+S). Every value lives in
// the session; only the threshold and the prefixes keep the text as typed:
//   - the threshold text is set once from the settings; each edit that
//     reads as a number is stored rounded by the session, one that does not
//     shows the warning and stores nothing; Revert never rewrites it;
//   - each edit of the prefixes text sets the list; a change of the list
//     from elsewhere (Revert) shows the list joined with ", " unless the
//     text already reads as that list.
// Until the session has read the file the form is disabled. A save refused
// because the file changed on disk scrolls the form to the notice that
// says so. setupGuideAvailable shows "Setup Guide…", which emits
// showOnboarding().
Pane {
    id: root

    required property SettingsSession session
    property RootHelperSession rootHelper: null
    property bool setupGuideAvailable: false
    signal showOnboarding()

    // The texts as typed (view-local).
    property string thresholdText
    property string prefixesText
    readonly property bool thresholdIsNumber: session.isThresholdNumber(thresholdText)

    implicitWidth: 520
    implicitHeight: 720
    padding: 0

    Component.onCompleted: {
        root.thresholdText = root.session.thresholdText()
        root.prefixesText = root.session.syncedPrefixesText("")
        prefixesEditor.text = root.prefixesText
        // The session outlives the window: what the file holds now (a hand
        // edit since the window was last open), read off the GUI thread.
        root.session.requestWindowShown()
    }

    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Save] // qmllint disable unqualified
        enabled: root.visible && root.session.canSave
        onActivated: root.session.requestSave()
    }

    // Brings the conflict notice into view (the form may be scrolled to
    // its end when Save is pressed), once the form has laid it out.
    Timer {
        id: showConflict
        interval: 0
        onTriggered: {
            const flick = scroll.contentItem as Flickable
            flick.contentY = Math.max(0, Math.min(conflictSection.y - 8, flick.contentHeight - flick.height))
        }
    }

    // Whether the owner reads the form's end (a form longer than its
    // window, scrolled to its last line). A line that appears there, such
    // as an action's outcome in the root jobs section, grows the form below
    // the window: the form then follows its end, so that nothing it held in
    // view slides under the bar.
    property bool formAtEnd: false

    function formEnd(flick) {
        return Math.max(0, flick.contentHeight - flick.height)
    }

    Connections {
        target: scroll.contentItem
        function onContentYChanged() {
            const flick = scroll.contentItem as Flickable
            root.formAtEnd = flick.contentHeight > flick.height && flick.contentY >= root.formEnd(flick) - 1
        }
        function onContentHeightChanged() {
            const flick = scroll.contentItem as Flickable
            if (root.formAtEnd)
                flick.contentY = root.formEnd(flick)
        }
        function onHeightChanged() {
            const flick = scroll.contentItem as Flickable
            if (root.formAtEnd)
                flick.contentY = root.formEnd(flick)
        }
    }

    Connections {
        target: root.session
        function onConflictChanged() {
            if (root.session.conflict.length > 0)
                showConflict.restart()
        }
        function onReloaded() {
            root.thresholdText = root.session.thresholdText()
            root.prefixesText = root.session.syncedPrefixesText("")
            prefixesEditor.text = root.prefixesText
        }
        function onOwnedPrefixesChanged() {
            const synced = root.session.syncedPrefixesText(root.prefixesText)
            if (synced !== root.prefixesText) {
                root.prefixesText = synced
                prefixesEditor.text = synced
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ScrollView {
            id: scroll
            objectName: "settingsForm"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                x: 16
                width: scroll.availableWidth - 32
                spacing: 14
                enabled: root.session.loaded

                Item { implicitHeight: 2 }

                // 1. The load problem.
                SettingsSection {
                    objectName: "loadProblemSection"
                    visible: root.session.loadProblem.length > 0
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        SymbolIcon {
                            Layout.alignment: Qt.AlignTop
                            name: "exclamationmark.triangle.fill"
                            color: Theme.orange
                        }
                        Label {
                            objectName: "loadProblem"
                            Layout.fillWidth: true
                            text: root.session.loadProblemLine
                            font: Theme.callout
                            color: Theme.orange
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                        }
                    }
                }

                // The file changed on disk since it was read: nothing is
                // saved over it; Reload reads it again.
                SettingsSection {
                    id: conflictSection
                    objectName: "conflictSection"
                    visible: root.session.conflict.length > 0
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        SymbolIcon {
                            Layout.alignment: Qt.AlignTop
                            name: "exclamationmark.triangle.fill"
                            color: Theme.orange
                        }
                        Label {
                            objectName: "conflictText"
                            Layout.fillWidth: true
                            text: root.session.conflict
                            font: Theme.callout
                            color: Theme.orange
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                        }
                        Button {
                            objectName: "reloadButton"
                            Layout.alignment: Qt.AlignTop
                            text: "Reload"
                            enabled: !root.session.saving
                            Accessible.name: "Read settings.json again and discard the changes"
                            onClicked: root.session.requestReload()
                        }
                    }
                }

                // 2. Concurrency.
                SettingsSection {
                    title: "Concurrency"
                    footer: "Jobs that stay running (Continuously) are not counted. A start over the limit waits in line; it is never skipped."
                    Switch {
                        objectName: "noLimitSwitch"
                        text: "No limit"
                        checked: root.session.noLimit
                        Accessible.name: "No limit on jobs running at once"
                        onToggled: root.session.noLimit = checked
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: "At most " + root.session.cap + " at once"
                            textFormat: Text.PlainText
                            enabled: !root.session.noLimit
                        }
                        SpinBox {
                            objectName: "capStepper"
                            from: 1
                            to: 1024
                            stepSize: 1
                            editable: true
                            value: root.session.cap
                            enabled: !root.session.noLimit
                            Accessible.name: "Jobs running at once"
                            onValueModified: root.session.cap = value
                        }
                    }
                }

                // 3. Load gate.
                SettingsSection {
                    title: "Load gate"
                    footer: "Off by default. A held start waits and is logged with its age; one that has waited an hour starts anyway."
                    Switch {
                        objectName: "loadGateSwitch"
                        text: "Hold scheduled starts while this computer is busy"
                        checked: root.session.loadGateEnabled
                        Accessible.name: text
                        onToggled: root.session.loadGateEnabled = checked
                    }
                    RowLayout {
                        objectName: "thresholdRow"
                        Layout.fillWidth: true
                        enabled: root.session.loadGateEnabled
                        Label {
                            Layout.fillWidth: true
                            text: "Busy means load per CPU at or above"
                            textFormat: Text.PlainText
                        }
                        TextField {
                            id: thresholdField
                            objectName: "thresholdField"
                            Layout.preferredWidth: 60
                            horizontalAlignment: TextInput.AlignRight
                            text: root.thresholdText
                            selectByMouse: true
                            Accessible.name: "Load per CPU threshold"
                            onTextEdited: {
                                root.thresholdText = text
                                root.session.enterThreshold(text)
                            }
                        }
                    }
                    RowLayout {
                        objectName: "thresholdWarning"
                        Layout.fillWidth: true
                        visible: !root.thresholdIsNumber
                        spacing: 6
                        SymbolIcon {
                            name: "exclamationmark.triangle.fill"
                            color: Theme.orange
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "The threshold is not a number; the last valid value is kept."
                            textFormat: Text.PlainText
                            font: Theme.callout
                            color: Theme.orange
                            wrapMode: Text.Wrap
                        }
                    }
                }

                // 4. Priority and editor.
                SettingsSection {
                    title: "Priority and editor"
                    footer: "Desktop entry id of the application that Open in Editor starts from the script sheet, for example org.gnome.TextEditor. Left empty, the desktop's default application for the script's type opens it."
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: "Priority floor"
                            textFormat: Text.PlainText
                        }
                        ComboBox {
                            id: niceFloorPicker
                            objectName: "niceFloorPicker"
                            delegate: PlainComboDelegate { comboBox: niceFloorPicker } // qmllint disable unqualified
                            Layout.preferredWidth: 280
                            model: root.session.niceFloorChoiceTitles
                            currentIndex: root.session.niceFloorIndex
                            Accessible.name: "Lowest priority any job may run at"
                            onActivated: index => root.session.chooseNiceFloor(index)
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            text: "Editor (desktop entry id)"
                            textFormat: Text.PlainText
                        }
                        TextField {
                            objectName: "editorField"
                            Layout.fillWidth: true
                            text: root.session.editorBundleID
                            placeholderText: "The desktop's default editor"
                            selectByMouse: true
                            Accessible.name: "Editor desktop entry id"
                            onTextEdited: root.session.editorBundleID = text
                        }
                    }
                }

                // 5. Environment and removed jobs.
                SettingsSection {
                    title: "Environment and removed jobs"
                    footer: "Gives spawned jobs without a custom PATH /usr/local/bin ahead of the system folders and ~/.local/bin after them, and expires trashed approval proofs after the retention window."
                    Switch {
                        objectName: "injectPathSwitch"
                        text: "Add the usual tool folders to a job's PATH"
                        checked: root.session.injectDefaultPath
                        onToggled: root.session.injectDefaultPath = checked
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: "Keep a removed job restorable for " + root.session.trashRetentionDays + " days"
                            textFormat: Text.PlainText
                        }
                        SpinBox {
                            objectName: "retentionStepper"
                            from: 1
                            to: 3650
                            stepSize: 1
                            editable: true
                            value: root.session.trashRetentionDays
                            Accessible.name: "Days a removed job stays restorable"
                            onValueModified: root.session.trashRetentionDays = value
                        }
                    }
                }

                // 6. Launchd discovery.
                SettingsSection {
                    title: "Launchd discovery"
                    footer: "Matching prefixes in LaunchAgents and LaunchDaemons are absorbed as disabled jobs; all other new or modified plists produce a read-only notice."
                    Switch {
                        objectName: "detectPlistsSwitch"
                        text: "Notify when external launchd plists are added or modified"
                        checked: root.session.detectExternalPlists
                        Accessible.name: text
                        onToggled: root.session.detectExternalPlists = checked
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label {
                            text: "Owned label prefixes (comma-separated)"
                            textFormat: Text.PlainText
                            font: Theme.subheadline
                        }
                        TextArea {
                            id: prefixesEditor
                            objectName: "prefixesEditor"
                            Layout.fillWidth: true
                            Layout.preferredHeight: 54
                            font: Theme.body
                            wrapMode: TextEdit.Wrap
                            textFormat: TextEdit.PlainText
                            selectByMouse: true
                            Accessible.name: "Owned label prefixes"
                            background: Rectangle {
                                radius: 6
                                color: "white"
                                border.width: 1
                                border.color: Qt.rgba(0, 0, 0, 0.55 * 0.25)
                            }
                            onTextChanged: {
                                if (text !== root.prefixesText) {
                                    root.prefixesText = text
                                    root.session.enterPrefixesText(text)
                                }
                            }
                        }
                    }
                }

                // 7. Root jobs.
                Loader {
                    objectName: "rootJobsLoader"
                    Layout.fillWidth: true
                    active: root.rootHelper !== null
                    visible: active
                    // Qt 6.4's linter does not see the document's ids inside
                    // a component; they resolve at run time.
                    // qmllint disable unqualified
                    sourceComponent: RootJobsSection {
                        session: root.rootHelper
                    }
                }

                // 8. The problems.
                SettingsSection {
                    objectName: "problemsSection"
                    visible: root.session.problems.length > 0
                    Repeater {
                        objectName: "problemRows"
                        model: root.session.problems
                        delegate: RowLayout {
                            id: problemRow
                            required property string modelData
                            Layout.fillWidth: true
                            spacing: 6
                            SymbolIcon {
                                Layout.alignment: Qt.AlignTop
                                name: "xmark.octagon.fill"
                                color: Theme.red
                            }
                            Label {
                                objectName: "problemText"
                                Layout.fillWidth: true
                                text: problemRow.modelData
                                font: Theme.callout
                                color: Theme.red
                                wrapMode: Text.Wrap
                                textFormat: Text.PlainText
                            }
                        }
                    }
                }

                Item { implicitHeight: 2 }
            }
        }

        Divider {}

        RowLayout {
            objectName: "settingsBar"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 12

            Button {
                objectName: "setupGuideButton"
                visible: root.setupGuideAvailable
                text: "Setup Guide…"
                Accessible.name: "Show first-run setup guide"
                onClicked: root.showOnboarding()
            }
            Label {
                objectName: "saveMessage"
                Layout.fillWidth: true
                text: root.session.message.length > 0 ? root.session.message : " "
                font: Theme.callout
                color: Theme.secondary
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Button {
                objectName: "revertButton"
                text: "Revert"
                enabled: root.session.isModified && !root.session.saving
                Accessible.name: "Discard the changes"
                onClicked: root.session.revert()
            }
            Button {
                objectName: "saveButton"
                text: "Save"
                highlighted: true
                enabled: root.session.canSave
                Accessible.name: "Save the settings and apply them"
                onClicked: root.session.requestSave()
            }
        }
    }
}
