import QtQuick
import QtQuick.Controls
import Marnow.UI
import Marnow.App

// The settings window: the settings form with the root jobs section, the
// "Setup Guide…" button (onboarding again, on the main window), and the
// administrator's password dialog of the root-job approvals. Reading the
// sessions makes them the first time; the app keeps them when the window
// closes, and a window opened again shows the same ones. Escape and Ctrl+W
// close it (a sheet or dialog in front takes Escape first). It fits a
// screen 900 pixels high; the form scrolls in a shorter window.
ApplicationWindow {
    id: window

    required property MarnowApp app

    title: "Settings"
    width: 560
    height: 760
    minimumWidth: 520
    minimumHeight: 480

    SettingsView {
        objectName: "settingsView"
        anchors.fill: parent
        session: window.app.settings
        rootHelper: window.app.rootHelper
        setupGuideAvailable: true
        onShowOnboarding: window.app.showOnboarding()

        // Inside the view, so that a modal sheet or dialog in front blocks it.
        Shortcut {
            objectName: "closeShortcut"
            // Qt 6.4's linter does not know the StandardKey enumeration.
            sequences: [StandardKey.Cancel, "Ctrl+W"] // qmllint disable unqualified
            onActivated: window.close()
        }
    }

    CredentialsPromptDialog {
        objectName: "credentialsDialog"
        prompt: window.app.credentials
    }

    NoticeDialog {
        objectName: "noticeDialog"
        title: window.app.displayName
        text: window.app.notice
        visible: window.app.notice.length > 0 && window.app.noticeInSettings
        onClosed: window.app.dismissNotice()
    }
}
