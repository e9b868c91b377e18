import QtQuick
import Marnow.UI

// The red strip shown while the scheduler's background service waits to be
// turned on; its button shows how (the app's notice for this system).
BannerStrip {
    id: root

    required property ApprovalState state

    objectName: "approvalBanner"
    color: Theme.red
    shown: state !== null && state.needsApproval
    symbol: "exclamationmark.triangle.fill"
    message: state !== null ? state.bannerText : ""
    buttonText: "How to Turn It On"
    onButtonClicked: state.openSettings()
}
