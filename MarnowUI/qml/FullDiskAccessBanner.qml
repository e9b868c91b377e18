import QtQuick
import Marnow.UI

// The orange strip of missing Full Disk Access, left out on this system: it
// is never shown. Linux has no Full Disk Access setting, so the strip's
// message and its button would name a setting that does not exist; the
// daemon's probe says "missing" here only when ~/Library/Mail cannot be read,
// which no setting of this system changes. Onboarding says once that it is
// not needed.
BannerStrip {
    id: root

    required property JobListModel model

    objectName: "fullDiskAccessBanner"
    color: Theme.orange
    shown: false
    symbol: "lock.trianglebadge.exclamationmark.fill"
    message: model.fullDiskAccessMessage
    buttonText: "What to Do…"
    onButtonClicked: model.openFullDiskAccessSettings()
}
