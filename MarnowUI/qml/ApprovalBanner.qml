import QtQuick
import Marnow.UI

// The red strip shown while the agent waits for approval in Login Items.
BannerStrip {
    id: root

    required property ApprovalState state

    objectName: "approvalBanner"
    color: Theme.red
    shown: state !== null && state.needsApproval
    symbol: "exclamationmark.triangle.fill"
    message: state !== null ? state.bannerText : ""
    buttonText: "Open Login Items"
    onButtonClicked: state.openSettings()
}
