import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The review sheet of a root job waiting for approval: exactly what the job
// will run as root (the session's escaped review lines, shown unchanged),
// and the confirmation. Cancel (Escape) drops the pending approval; "Approve
// to run as root" (Return) hands it to the session, which closes the sheet
// at once and reports the outcome in the section's message line.
Pane {
    id: root

    required property RootHelperSession session
    required property var review

    implicitWidth: 520
    padding: 16

    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible
        onActivated: root.session.cancelApproval()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible
        onActivated: root.session.requestConfirmApproval()
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12

        Label {
            text: "Allow this to run as root?"
            textFormat: Text.PlainText
            font: Theme.headline
        }
        Label {
            Layout.fillWidth: true
            text: "Root can change anything on this computer. The helper will run exactly this, nothing the app or a job file says later. Marnow will ask for an administrator's name and password to confirm."
            textFormat: Text.PlainText
            font: Theme.callout
            color: Theme.secondary
            wrapMode: Text.Wrap
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(260, Math.max(120, lines.implicitHeight + 16))
            radius: 6
            color: "transparent"
            border.width: 1
            border.color: Theme.quaternary

            ScrollView {
                objectName: "reviewScroll"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                contentWidth: availableWidth

                ColumnLayout {
                    id: lines
                    objectName: "reviewLines"
                    x: 8
                    y: 8
                    width: parent.width - 16
                    spacing: 4

                    Repeater {
                        model: root.review
                        delegate: TextEdit {
                            required property string modelData
                            Layout.fillWidth: true
                            text: modelData
                            font: Theme.monoCallout
                            color: Theme.text
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            horizontalAlignment: TextEdit.AlignLeft
                            textFormat: TextEdit.PlainText
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: root.session.cancelApproval()
            }
            Button {
                objectName: "approveButton"
                text: "Approve to run as root"
                highlighted: true
                Accessible.name: "Approve this job to run as root"
                onClicked: root.session.requestConfirmApproval()
            }
        }
    }
}
