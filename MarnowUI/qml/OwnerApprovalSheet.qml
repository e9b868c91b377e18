import QtQuick
import QtQuick.Controls
import Marnow.UI

// The window's approval sheet: shown while its approval host holds a
// request (OwnerApprovals.current), in front of everything else the window
// shows, the editor sheet that asked included. It closes when the request
// ends (approved, cancelled or refused); the host then hands the answer to
// the editor that asked.
Sheet {
    id: root

    // None: the window asks nobody (and never shows the sheet).
    property OwnerApprovals approvals: null
    readonly property bool asking: root.approvals !== null && root.approvals.current !== null

    visible: root.asking
    contentItem: Loader {
        objectName: "approvalLoader"
        active: root.asking
        // The view reaches the sheet by id; it resolves at run time.
        // qmllint disable unqualified
        sourceComponent: OwnerApprovalView {
            objectName: "approvalView"
            session: root.approvals.current
        }
    }
}
