import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// The settings form's "Root jobs" section over the app's RootHelperSession:
// the helper's status with the button that registers it (or prepares the
// application first), one row per root job with Approve… and Revoke, and the
// message of the last action. It refreshes the session each time it comes
// on screen, and presents the approval sheet while the session holds a
// pending approval; when the section goes (its window closed), a pending
// approval is cancelled. It decides nothing: every control is enabled from the
// session's or the row's flags and hands its action to the session.
SettingsSection {
    id: root

    required property RootHelperSession session

    title: "Root jobs"
    footer: "A root job runs only as shown in its approval, and only after you approve it here. Registering sets the helper up as a background service and needs an administrator: run sudo marnowctl helper register."

    Component.onCompleted: {
        if (visible)
            root.session.requestRefresh()
        root.showSheet()
    }
    onVisibleChanged: if (visible) root.session.requestRefresh()
    // The window closing takes the sheet with it: the approval waiting in
    // it goes too, so that "Approve…" opens it afresh next time.
    Component.onDestruction: if (root.session) root.session.cancelApproval()

    RowLayout {
        Layout.fillWidth: true
        spacing: 6

        SymbolIcon {
            objectName: "statusSymbol"
            Layout.alignment: Qt.AlignVCenter
            name: root.session.statusGood ? "checkmark.shield.fill" : "shield.slash"
            color: root.session.statusGood ? Theme.green : Theme.secondary
        }
        Label {
            objectName: "statusText"
            Layout.alignment: Qt.AlignVCenter
            // A long status (a helper that refuses this copy) wraps rather
            // than pushing the button out of the section.
            Layout.fillWidth: true
            text: root.session.statusText
            textFormat: Text.PlainText
            font: Theme.body
            color: root.session.statusGood ? Theme.green : Theme.secondary
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "enableRootJobsButton"
            visible: root.session.needsPrivilegeUpgrade
            text: "Enable Root Jobs…"
            enabled: !root.session.busy
            Accessible.name: "Prepare application permissions and enable root jobs"
            onClicked: root.session.requestEnableRootJobs()
        }
        Button {
            id: registerButton
            objectName: "registerButton"
            visible: !root.session.needsPrivilegeUpgrade
            text: root.session.registerTitle
            contentItem: PlainButtonContent { control: registerButton }
            enabled: root.session.canRegister
            Accessible.name: "Register the privileged helper"
            onClicked: root.session.requestRegister()
        }
    }

    Label {
        objectName: "noRootJobs"
        visible: root.session.rows.count === 0
        text: "No job is marked to run as root."
        textFormat: Text.PlainText
        font: Theme.callout
        color: Theme.secondary
    }

    // Qt 6.4's linter does not see the document's ids inside a delegate;
    // they resolve at run time.
    // qmllint disable unqualified
    Repeater {
        objectName: "rootJobRows"
        model: root.session.rows
        delegate: RowLayout {
            id: row
            required property string label
            required property string displayLabel
            required property string detail
            required property bool canApprove
            required property bool canRevoke

            objectName: "rootJobRow"
            Layout.fillWidth: true
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 2
                Label {
                    objectName: "rowLabel"
                    Layout.fillWidth: true
                    text: row.displayLabel
                    font: Qt.font({ family: Theme.monoFamily, pixelSize: Theme.body.pixelSize })
                    wrapMode: Text.WrapAnywhere
                    textFormat: Text.PlainText
                }
                Label {
                    objectName: "rowState"
                    Layout.fillWidth: true
                    text: row.detail
                    font: Theme.caption
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
            }
            Button {
                objectName: "approveButton"
                Layout.alignment: Qt.AlignTop
                text: "Approve…"
                enabled: row.canApprove && !root.session.busy
                Accessible.name: "Review and approve " + row.displayLabel + " to run as root"
                onClicked: root.session.beginApproval(row.label)
            }
            Button {
                objectName: "revokeButton"
                Layout.alignment: Qt.AlignTop
                text: "Revoke"
                enabled: row.canRevoke && !root.session.busy
                Accessible.name: "Stop allowing " + row.displayLabel + " to run as root"
                onClicked: root.session.requestRevoke(row.label)
            }
        }
    }

    Label {
        objectName: "rootMessage"
        Layout.fillWidth: true
        visible: root.session.message.length > 0
        text: root.session.message
        font: Theme.callout
        color: Theme.secondary
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }

    Sheet {
        id: approvalSheet
        objectName: "approvalSheet"
        // Dismissed by the system: the pending approval goes.
        onClosed: root.session.cancelApproval()

        ApprovalSheet {
            session: root.session
            review: root.session.pendingReview
        }
    }

    function showSheet() {
        if (root.session.hasPending)
            approvalSheet.open()
        else
            approvalSheet.close()
    }

    Connections {
        target: root.session
        function onPendingChanged() { root.showSheet() }
    }
}
