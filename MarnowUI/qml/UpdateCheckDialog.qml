import QtQuick
import QtQuick.Controls
import Marnow.UI

// The app's dialog for "Check for Updates…": it opens when the updater's
// check has finished and shows its one line (UpdateCheckView); OK closes it.
Sheet {
    id: root

    required property AppUpdater updater

    Connections {
        target: root.updater
        function onFinished() {
            root.open()
        }
    }

    UpdateCheckView {
        updater: root.updater
        onClosed: root.close()
    }
}
