import QtQuick
import QtQuick.Controls
import Marnow.UI

// A borderless icon button of a job row (24 wide), showing a symbol in a
// tint, with a hover text.
ToolButton {
    id: root

    required property string symbol
    property color tint: Theme.secondary
    property string hoverText

    width: JobLayout.edit
    height: JobLayout.rowHeight
    padding: 2
    flat: true
    display: AbstractButton.IconOnly
    icon.source: Theme.symbol(symbol, tint)
    icon.color: "transparent"
    icon.width: 16
    icon.height: 16
    opacity: enabled ? 1.0 : JobLayout.disabledOpacity

    PlainToolTip {
        visible: root.hovered && root.hoverText.length > 0
        text: root.hoverText
    }
}
