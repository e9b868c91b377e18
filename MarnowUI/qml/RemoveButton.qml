import QtQuick
import QtQuick.Controls

// A borderless button with the "minus.circle" symbol that removes the row it
// stands in. `label` is its tooltip and its accessibility label.
ToolButton {
    id: root

    property string label

    flat: true
    display: AbstractButton.IconOnly
    icon.source: Theme.symbol("minus.circle", enabled ? Theme.secondary : Theme.tertiary)
    icon.color: "transparent"
    icon.width: 16
    icon.height: 16
    padding: 2
    text: label
    Accessible.name: label

    PlainToolTip {
        visible: root.hovered && root.label.length > 0
        text: root.label
        delay: 500
    }
}
