import QtQuick
import QtQuick.Controls

// A dialog with one line of text (wrapped) and "OK", centred in its window.
Dialog {
    id: root

    property string text

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    standardButtons: Dialog.Ok
    closePolicy: Popup.CloseOnEscape

    Label {
        objectName: "noticeText"
        width: 480
        text: root.text
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
}
