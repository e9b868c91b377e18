import QtQuick
import QtQuick.Controls

// The heading of a table column: its title in the caption font, semibold,
// secondary colour, one line cut at the end, with the title as its tooltip.
Label {
    id: root

    required property string title

    font: Theme.captionSemibold
    color: Theme.secondary
    elide: Text.ElideRight
    maximumLineCount: 1
    textFormat: Text.PlainText
    text: title

    HoverHandler { id: hover }
    PlainToolTip {
        visible: hover.hovered
        text: root.title
    }
}
