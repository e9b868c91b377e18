import QtQuick
import QtQuick.Controls
import Marnow.UI
import Marnow.App

// The main window: the job list (with its banners and sheets) under the
// onboarding sheet, and the app's menu: "About Marnow", "Check for
// Updates…" (enabled while the updater may start a check), "Settings…"
// (Ctrl+,) and "Quit Marnow" (Ctrl+Q, in every window of the app). Reading
// a session of `app` makes it: the job list, the approval state and
// onboarding with the window's content, the updater with the menu. The
// notices the app shows in place of system settings panes, the update
// check's outcome and the about box are dialogs with "OK".
ApplicationWindow {
    id: window

    required property MarnowApp app

    title: window.app.displayName
    minimumWidth: 1100
    minimumHeight: 480
    width: 1100
    height: 700
    visible: true

    menuBar: MenuBar {
        objectName: "menuBar"
        Menu {
            objectName: "appMenu"
            title: "Marnow"
            Action {
                objectName: "aboutAction"
                text: "About Marnow"
                onTriggered: aboutDialog.open()
            }
            MenuSeparator {}
            Action {
                objectName: "checkForUpdatesAction"
                text: "Check for Updates…"
                enabled: window.app.updater.canCheckForUpdates
                onTriggered: window.app.updater.checkForUpdates()
            }
            MenuSeparator {}
            Action {
                objectName: "settingsAction"
                text: "Settings…"
                shortcut: "Ctrl+,"
                onTriggered: window.app.showSettings()
            }
            MenuSeparator {}
            Action {
                id: quitAction
                objectName: "quitAction"
                text: "Quit Marnow"
                onTriggered: Qt.quit()
            }
        }
    }

    // Ctrl+Q belongs to the whole app: it quits from every window, a sheet or
    // dialog in front included, and also when the key reaches a window that
    // does not have the keyboard focus (an X server without a window manager
    // activates no window and hands the keys to the one under the pointer).
    // The menu's action has no key of its own: a second Ctrl+Q would make
    // the key ambiguous, and a window's shortcut does none of the above.
    Shortcut {
        objectName: "quitShortcut"
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: quitAction.trigger()
    }

    JobListView {
        objectName: "jobList"
        anchors.fill: parent
        model: window.app.model
        approval: window.app.approval
        sheets: window.app.sheets
        approvals: window.app.ownerApprovals
    }

    Sheet {
        id: onboardingSheet
        objectName: "onboardingSheet"
        visible: window.app.onboarding.isPresented
        contentItem: OnboardingView {
            objectName: "onboardingView"
            session: window.app.onboarding
        }
    }

    NoticeDialog {
        id: aboutDialog
        objectName: "aboutDialog"
        title: "About Marnow"
        text: window.app.displayName + " " + window.app.version
    }

    NoticeDialog {
        id: updateDialog
        objectName: "updateDialog"
        title: "Check for Updates"
    }

    Connections {
        target: window.app.updater
        function onFinished(line: string) {
            updateDialog.text = line
            updateDialog.open()
        }
    }

    NoticeDialog {
        objectName: "noticeDialog"
        title: window.app.displayName
        text: window.app.notice
        visible: window.app.notice.length > 0 && !window.app.noticeInSettings
        onClosed: window.app.dismissNotice()
    }
}
