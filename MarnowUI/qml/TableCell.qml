import QtQuick
import QtQuick.Controls

// One cell of a table: monospaced, one line cut at the end, the whole text
// as its tooltip.
Label {
    id: root

    font: Theme.monoCallout
    color: Theme.text
    elide: Text.ElideRight
    maximumLineCount: 1
    textFormat: Text.PlainText

    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "cellTip"
        visible: hover.hovered && root.text.length > 0
        text: root.text
    }
}
