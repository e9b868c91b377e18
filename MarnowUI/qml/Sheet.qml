import QtQuick
import QtQuick.Controls

// A sheet: a modal surface centred in its window's overlay, dimming what is
// behind it. It closes only when its content asks (the content's onClose
// handler calls close()), never by a click outside or on its own.
//
// A sheet is never larger than its window: it takes its content's implicit
// size, or the window's less `windowMargin` on each side where that is
// smaller, and the content lays itself out in what it gets (each view
// scrolls its middle), so its header and its buttons stay in view. The
// content is the sheet's contentItem, or its one child, which is made to
// fill the sheet.
Popup {
    id: root

    property real windowMargin: 8

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: parent !== null ? Math.min(implicitWidth, parent.width - 2 * windowMargin) : implicitWidth
    height: parent !== null ? Math.min(implicitHeight, parent.height - 2 * windowMargin) : implicitHeight
    modal: true
    dim: true
    padding: 0
    closePolicy: Popup.NoAutoClose
    focus: true

    Component.onCompleted: {
        if (root.contentChildren.length === 1 && root.contentChildren[0] !== root.contentItem)
            root.contentChildren[0].anchors.fill = root.contentItem
    }
}
