import QtQuick
import QtQuick.Controls
import QtTest
import Marnow.UI

Item {
    id: top
    width: 520
    height: 400

    Component {
        id: dialogComponent
        CredentialsPromptDialog {}
    }

    TestCase {
        name: "CredentialsPromptDialog"
        when: windowShown

        function test_answerThenCancel() {
            const prompt = fixtures.credentialsPrompt()
            const dialog = createTemporaryObject(dialogComponent, top, { prompt: prompt })
            verify(dialog !== null)
            verify(!dialog.visible)

            fixtures.askCredentials("Marnow wants to allow com.example.backup to run as root.")
            tryVerify(() => dialog.opened, 5000, "the dialog")
            compare(findChild(dialog.contentItem, "promptReason").text,
                    "Marnow wants to allow com.example.backup to run as root.")
            const user = findChild(dialog.contentItem, "userField")
            const password = findChild(dialog.contentItem, "passwordField")
            compare(user.text, "owner")
            compare(password.echoMode, TextInput.Password)
            verify(password.activeFocus)
            for (const ch of "s3cret")
                keyClick(ch)
            keyClick(Qt.Key_Return)
            tryVerify(() => fixtures.credentialsAnswer().done, 5000, "the answer")
            compare(fixtures.credentialsAnswer().user, "owner")
            compare(fixtures.credentialsAnswer().password, "s3cret")
            compare(password.text, "", "the field forgets the password")
            tryVerify(() => !dialog.visible, 5000, "the dialog closed")

            fixtures.askCredentials("second")
            tryVerify(() => dialog.opened, 5000, "the dialog again")
            compare(password.text, "")
            keyClick(Qt.Key_Escape)
            tryVerify(() => fixtures.credentialsAnswer().done, 5000, "the refusal")
            verify(fixtures.credentialsAnswer().user === undefined)
            tryVerify(() => !dialog.visible, 5000, "the dialog closed again")
        }
    }
}
