import QtQuick
import QtQuick.Controls

// A sheet: a modal surface centred in its window's overlay, dimming what is
// behind it. It closes only when its content asks (the content's onClose
// handler calls close()), never by a click outside or on its own.
Popup {
    id: root

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    padding: 0
    closePolicy: Popup.NoAutoClose
    focus: true
}
