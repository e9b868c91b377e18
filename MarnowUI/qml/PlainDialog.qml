import QtQuick
import QtQuick.Controls

// A dialog whose title is shown as plain text (the style's header formats
// its title automatically). Its body is the caller's, which shows outside
// text with Text.PlainText as everywhere else.
Dialog {
    id: root

    header: Label {
        objectName: "dialogTitle"
        text: root.title
        visible: root.title.length > 0
        elide: Label.ElideRight
        font.bold: true
        padding: 6
        textFormat: Text.PlainText
        background: Rectangle {
            x: 1
            y: 1
            width: parent.width - 2
            height: parent.height - 1
            color: root.palette.window
            radius: 2
        }
    }
}
