import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One section of the schedule editor: its title in a column 120 wide
// beside its content, a column (spacing 8) that takes the rest of the width.
// The children of a section row are its content.
RowLayout {
    id: root

    property string title
    default property alias content: column.data

    Layout.fillWidth: true
    spacing: 12

    Label {
        Layout.preferredWidth: 120
        Layout.alignment: Qt.AlignTop | Qt.AlignLeft
        topPadding: 4
        text: root.title
        textFormat: Text.PlainText
        font: Qt.font({ family: Theme.sansFamily, pixelSize: 12, weight: Font.DemiBold })
        color: Theme.secondary
        elide: Text.ElideRight
    }
    ColumnLayout {
        id: column
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop | Qt.AlignLeft
        spacing: 8
    }
}
