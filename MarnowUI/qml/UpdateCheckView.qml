import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The outcome of "Check for Updates…" as a panel: the one line of the last
// check (or "Checking for updates…" until the first one is in) and OK, which
// Return and Escape press too; closed() asks the opener to close it. The
// app shows the same line in its notice dialog; the screenshot tool draws
// this panel.
Pane {
    id: root

    required property AppUpdater updater
    signal closed()

    implicitWidth: 460
    padding: 16

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible
        onActivated: root.closed()
    }
    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible
        onActivated: root.closed()
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12

        Label {
            text: "Check for Updates"
            textFormat: Text.PlainText
            font: Theme.headline
        }
        Label {
            objectName: "updateOutcome"
            Layout.fillWidth: true
            text: root.updater.outcome !== "" ? root.updater.outcome : "Checking for updates…"
            font: Theme.body
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "okButton"
                text: "OK"
                highlighted: true
                onClicked: root.closed()
            }
        }
    }
}
