import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One note of the script editor: a symbol and a text of at most two lines,
// shown in full as its tooltip.
RowLayout {
    id: root

    property string symbol
    property color tint: Theme.secondary
    property color textColor: Theme.text
    property string text

    spacing: 6

    SymbolIcon {
        name: root.symbol
        color: root.tint
        size: 13
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 1
    }
    Label {
        objectName: "noteText"
        Layout.fillWidth: true
        text: root.text
        font: Theme.callout
        color: root.textColor
        textFormat: Text.PlainText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        maximumLineCount: 2
        elide: Text.ElideRight
        Accessible.name: root.text
        HoverHandler { id: noteHover }
        PlainToolTip {
            objectName: "noteTip"
            visible: noteHover.hovered
            text: root.text
            delay: 500
        }
    }
}
