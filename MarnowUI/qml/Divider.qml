import QtQuick
import QtQuick.Layouts

// A one-pixel separator line across its layout.
Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Theme.separator
}
