import QtQuick
import Marnow.UI

// The indigo strip naming the launchd property lists the daemon detected
// and left alone; "Dismiss" hides them for good.
BannerStrip {
    id: root

    required property JobListModel model

    objectName: "detectedPlistsBanner"
    color: Theme.indigo
    shown: model.hasDetectedPlists
    symbol: "bell.badge.fill"
    message: model.detectedPlistsMessage
    buttonText: "Dismiss"
    buttonAccessibleName: "Dismiss external launchd plist notice"
    onButtonClicked: model.dismissDetectedPlists()
}
