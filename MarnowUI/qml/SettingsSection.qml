import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marnow.UI

// One section of a settings form: a titled group holding its controls,
// with an optional footer below it in caption size and the secondary style.
ColumnLayout {
    id: root

    property string title
    property string footer
    default property alias content: body.data

    Layout.fillWidth: true
    spacing: 4

    GroupBox {
        id: group
        Layout.fillWidth: true
        title: root.title
        Accessible.name: root.title
        // The style's title, shown as plain text.
        label: Text {
            x: group.leftPadding
            width: group.availableWidth
            text: group.title
            textFormat: Text.PlainText
            font: group.font
            color: group.palette.windowText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }

        ColumnLayout {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 8
        }
    }

    Label {
        objectName: "sectionFooter"
        Layout.fillWidth: true
        Layout.leftMargin: 4
        visible: root.footer.length > 0
        text: root.footer
        font: Theme.caption
        color: Theme.secondary
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
}
