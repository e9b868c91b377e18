import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The administrator's password dialog of the app: shown while its
// CredentialsPrompt holds a question, with the reason, an administrator's
// name (the current user's by default) and a masked password field. OK
// (Return) answers, Cancel (Escape) refuses. The password goes to the prompt
// only and the field is emptied as soon as the dialog has answered.
Sheet {
    id: root

    required property CredentialsPrompt prompt

    function ask() {
        userField.text = root.prompt.defaultUser
        passwordField.text = ""
        root.open()
        passwordField.forceActiveFocus()
    }
    function answer() {
        const password = passwordField.text
        passwordField.text = ""
        root.prompt.answer(userField.text, password)
    }
    function refuse() {
        passwordField.text = ""
        root.prompt.cancel()
    }

    Component.onCompleted: if (root.prompt.active) root.ask()
    onClosed: {
        passwordField.text = ""
        if (root.prompt.active)
            root.prompt.cancel()
    }

    Connections {
        target: root.prompt
        function onQuestionChanged() {
            if (root.prompt.active)
                root.ask()
            else
                root.close()
        }
    }

    Pane {
        implicitWidth: 420
        padding: 16

        Shortcut {
            // Qt 6.4's linter does not know the StandardKey enumeration.
            sequences: [StandardKey.Cancel] // qmllint disable unqualified
            enabled: root.visible
            onActivated: root.refuse()
        }
        Shortcut {
            sequences: ["Return", "Enter"]
            enabled: root.visible
            onActivated: root.answer()
        }

        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12

            RowLayout {
                spacing: 8
                SymbolIcon {
                    name: "lock.fill"
                    color: Theme.secondary
                    size: 20
                }
                Label {
                    text: "Administrator authorization"
                    font: Theme.headline
                }
            }
            Label {
                objectName: "promptReason"
                Layout.fillWidth: true
                text: root.prompt.reason
                font: Theme.callout
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Label {
                Layout.fillWidth: true
                text: "Enter an administrator's name and password to allow this."
                font: Theme.callout
                color: Theme.secondary
                wrapMode: Text.Wrap
            }
            GridLayout {
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 8
                rowSpacing: 8

                Label {
                    text: "Name:"
                    Layout.alignment: Qt.AlignRight
                }
                TextField {
                    id: userField
                    objectName: "userField"
                    Layout.fillWidth: true
                    selectByMouse: true
                    Accessible.name: "Administrator name"
                }
                Label {
                    text: "Password:"
                    Layout.alignment: Qt.AlignRight
                }
                TextField {
                    id: passwordField
                    objectName: "passwordField"
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    Accessible.name: "Administrator password"
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "cancelButton"
                    text: "Cancel"
                    onClicked: root.refuse()
                }
                Button {
                    objectName: "okButton"
                    text: "OK"
                    highlighted: true
                    Accessible.name: "Authorize with this name and password"
                    onClicked: root.answer()
                }
            }
        }
    }
}
