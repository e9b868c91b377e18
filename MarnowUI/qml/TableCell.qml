import QtQuick
import QtQuick.Controls

// One cell of a table: monospaced, one line cut at the end, the whole text
// as its tooltip.
Label {
    font: Theme.monoCallout
    color: Theme.text
    elide: Text.ElideRight
    maximumLineCount: 1
    textFormat: Text.PlainText
    ToolTip.visible: hover.hovered && text.length > 0
    ToolTip.text: text

    HoverHandler { id: hover }
}
