import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T

// One item in a ComboBox's list, its text shown as it stands (the style's
// item formats rich text): a ComboBox over a list of texts says
// `delegate: PlainComboDelegate { comboBox: <its id> }`. The current item is
// semibold and the highlighted one follows the keys, as the style's are.
MenuItem {
    id: root

    required property T.ComboBox comboBox
    required property int index
    required property var modelData

    width: ListView.view.width
    text: root.modelData
    font.weight: root.comboBox.currentIndex === root.index ? Font.DemiBold : Font.Normal
    highlighted: root.comboBox.highlightedIndex === root.index
    hoverEnabled: root.comboBox.hoverEnabled

    contentItem: Label {
        text: root.text
        textFormat: Text.PlainText
        font: root.font
        color: root.highlighted ? root.palette.highlightedText : root.palette.text
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
}
