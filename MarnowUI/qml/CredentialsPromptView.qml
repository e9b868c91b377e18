import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The content of the administrator's password dialog: the reason, an
// administrator's name and a masked password field, Cancel (Escape) and OK
// (Return). answered(user, password) and refused() go to the dialog, which
// passes them to its prompt; the password field is emptied before either is
// emitted, and by clear().
Pane {
    id: root

    required property CredentialsPrompt prompt
    signal answered(string user, string password)
    signal refused()

    function reset() {
        userField.text = root.prompt.defaultUser
        passwordField.text = ""
        passwordField.forceActiveFocus()
    }
    function clear() {
        passwordField.text = ""
    }
    function answer() {
        const password = passwordField.text
        passwordField.text = ""
        root.answered(userField.text, password)
    }
    function refuse() {
        passwordField.text = ""
        root.refused()
    }

    implicitWidth: 420
    padding: 16

    Component.onCompleted: userField.text = root.prompt.defaultUser

    Shortcut {
        // Qt 6.4's linter does not know the StandardKey enumeration.
        sequences: [StandardKey.Cancel] // qmllint disable unqualified
        enabled: root.visible && root.prompt.active
        onActivated: root.refuse()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && root.prompt.active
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
                textFormat: Text.PlainText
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
            textFormat: Text.PlainText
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
                textFormat: Text.PlainText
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
                textFormat: Text.PlainText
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
