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
        root.open()
        content.reset()
    }

    Component.onCompleted: if (root.prompt.active) root.ask()
    onClosed: {
        content.clear()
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

    CredentialsPromptView {
        id: content
        prompt: root.prompt
        onAnswered: (user, password) => root.prompt.answer(user, password)
        onRefused: root.prompt.cancel()
    }
}
