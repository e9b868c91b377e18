import QtQuick
import QtQuick.Controls
import Marnow.UI

// A dialog with one line of text (wrapped) and "OK", centred in its window;
// its title and text are shown as plain text.
PlainDialog {
    id: root

    property string text

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    standardButtons: Dialog.Ok
    closePolicy: Popup.CloseOnEscape
    width: 520

    Label {
        objectName: "noticeText"
        width: root.availableWidth
        text: root.text
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
}
