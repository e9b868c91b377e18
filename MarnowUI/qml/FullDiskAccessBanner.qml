import QtQuick
import Marnow.UI

// The orange strip shown while the model reports Full Disk Access missing.
BannerStrip {
    id: root

    required property JobListModel model

    objectName: "fullDiskAccessBanner"
    color: Theme.orange
    shown: model.fullDiskAccessMissing
    symbol: "lock.trianglebadge.exclamationmark.fill"
    message: model.fullDiskAccessMessage
    buttonText: "Open Full Disk Access"
    onButtonClicked: model.openFullDiskAccessSettings()
}
