import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The approval sheet's content: what the owner approves (the review of the
// exact bytes, as `marnowctl approve` prints it, and what was cut for
// display), the password prompt with a masked field, the last refusal, and
// Cancel (Escape) and the approve button (Return). The password goes to the
// session only: the field is emptied before the session gets it, and when
// the sheet goes. Everything shown is plain text.
//
// The review takes the height the sheet has left and scrolls: in a small
// window the title, the prompt, the password and the buttons stay in view.
Pane {
    id: root

    required property OwnerApprovalSession session

    function approve() {
        if (!root.session.canApprove)
            return
        const password = passwordField.text
        passwordField.text = ""
        root.session.approve(password)
    }
    function cancel() {
        passwordField.text = ""
        root.session.cancel()
    }
    function clear() {
        passwordField.text = ""
    }

    // Wide enough for the review's hashes on one line.
    implicitWidth: 880
    padding: 16
    // Framed: the sheet stands in front of the editor sheet that asked.
    background: Rectangle {
        color: root.palette.window
        radius: 8
        border.width: 1
        border.color: Theme.tertiary
    }

    Component.onCompleted: passwordField.forceActiveFocus()
    Component.onDestruction: passwordField.text = ""

    Connections {
        target: root.session
        function onStateChanged() {
            if (root.session.canApprove)
                passwordField.forceActiveFocus()
        }
    }

    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible && !root.session.checking && !root.session.ended
        onActivated: root.cancel()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && root.session.canApprove
        onActivated: root.approve()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            SymbolIcon {
                name: "checkmark.shield.fill"
                color: Theme.accent
                size: 20
            }
            Label {
                objectName: "approvalTitle"
                Layout.fillWidth: true
                text: root.session.title
                font: Theme.headline
                textFormat: Text.PlainText
                elide: Text.ElideRight
            }
        }
        Label {
            objectName: "approvalIntro"
            Layout.fillWidth: true
            text: root.session.intro
            font: Theme.callout
            color: Theme.secondary
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }

        Rectangle {
            objectName: "reviewFrame"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 48
            Layout.preferredHeight: Math.min(320, Math.max(140, review.implicitHeight + 16))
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

                TextEdit {
                    id: review
                    objectName: "approvalReview"
                    x: 8
                    y: 8
                    width: parent.width - 16
                    text: root.session.review
                    font: Theme.monoCallout
                    color: Theme.text
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    textFormat: TextEdit.PlainText
                    Accessible.name: "What you approve"
                }
            }
        }
        Label {
            objectName: "approvalCutNote"
            Layout.fillWidth: true
            visible: root.session.cutNote.length > 0
            text: root.session.cutNote
            font: Theme.callout
            color: Theme.orange
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }

        Label {
            objectName: "approvalPrompt"
            Layout.fillWidth: true
            text: root.session.prompt
            font: Theme.callout
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        TextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            enabled: root.session.canApprove
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
            placeholderText: "Password"
            Accessible.name: "Your password"
        }
        Label {
            objectName: "approvalMessage"
            Layout.fillWidth: true
            visible: root.session.message.length > 0
            text: root.session.message
            font: Theme.callout
            color: Theme.red
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "checkingText"
                visible: root.session.checking
                text: "Checking the password…"
                textFormat: Text.PlainText
                font: Theme.callout
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "approvalCancelButton"
                text: "Cancel"
                enabled: !root.session.checking && !root.session.ended
                onClicked: root.cancel()
            }
            Button {
                id: approveButton
                objectName: "approveButton"
                text: root.session.approveText
                contentItem: PlainButtonContent { control: approveButton }
                highlighted: true
                enabled: root.session.canApprove
                Accessible.name: root.session.approveText + " with this password"
                onClicked: root.approve()
            }
        }
    }
}
